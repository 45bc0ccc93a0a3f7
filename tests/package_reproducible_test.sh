#!/usr/bin/env bash
# The package builds reproducibly: a second build of the same tree, in another folder, with
# another time zone, locale and umask and at a later time, gives .debs byte for byte like the
# first (package_build.sh), the -dbgsym package too.
#   package_reproducible_test.sh RESULTS_FOLDER SOURCE_FOLDER
set -uo pipefail
results=$1
source=$2
again="$results-again/elsewhere"
fail() { echo "FAIL: $*" >&2; exit 1; }

(umask 0002 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 "$source/tests/package_build.sh" "$source" "$again") >/dev/null ||
    fail "the second build failed"
status=0
for first in "$results"/*.deb; do
    name=$(basename "$first")
    second="$again/$name"
    [ -f "$second" ] || { echo "FAIL: the second build made no $name" >&2; status=1; continue; }
    if cmp -s "$first" "$second"; then
        echo "$name: the same, byte for byte"
        continue
    fi
    status=1
    echo "FAIL: $name differs between the two builds" >&2
    # Which files differ, or whether only the archive around them does.
    for build in "$first" "$second"; do
        dir="$again/contents-$([ "$build" = "$first" ] && echo first || echo second)"
        mkdir -p "$dir"
        dpkg-deb -R "$build" "$dir"
    done
    diff -r "$again/contents-first" "$again/contents-second" >&2 || true
    diff <(dpkg-deb -c "$first") <(dpkg-deb -c "$second") >&2 || true
    rm -rf "$again"/contents-*
done
# The second build's results are kept only to look into a difference.
[ "$status" -eq 0 ] && rm -rf "$results-again"
exit "$status"

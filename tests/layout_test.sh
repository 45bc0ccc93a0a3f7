#!/usr/bin/env bash
# The wings' check passes on the tree, and fails on a copy of it with a planted include of a
# wing's inner header and with a planted circle between two wings.
set -euo pipefail
root=$1
check="$root/tests/layout_check.py"
python3 "$check" "$root"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
plant() {
    rm -rf "$work/tree"
    mkdir -p "$work/tree"
    cp -r "$root/engine" "$root/ui" "$work/tree/"
}
expect_fault() {
    local what=$1 pattern=$2
    if out=$(python3 "$check" "$work/tree"); then
        echo "the check passed a tree with $what" >&2
        exit 1
    fi
    grep -q -- "$pattern" <<<"$out" || { echo "no fault named for $what: $out" >&2; exit 1; }
}
plant
sed -i '1i #include "engine/commit/staging_steps.h"' "$work/tree/ui/form1.cpp"
expect_fault "an inner header included from outside" "inside the wing commit"
plant
sed -i '1i #include "engine/run/run.h"' "$work/tree/engine/sys/small_file.cpp"
expect_fault "a circle between wings" "form a circle"
plant
touch "$work/tree/engine/loose.cpp"
expect_fault "a loose source" "outside every wing"
echo "layout check: passes on the tree, fails on each planted fault"

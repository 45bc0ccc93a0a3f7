#!/usr/bin/env bash
# Builds the Debian package as a maintainer does, `dpkg-buildpackage -us -uc -b`, from a clean
# copy of the tree in OUTPUT_FOLDER (the sources git knows, as they are in the tree now, without
# build folders), so that the tree itself stays as it was: dpkg-buildpackage writes its results
# beside the tree it builds. The source package is made there too. OUTPUT_FOLDER then holds the
# .changes, the .debs, the .buildinfo, the .dsc and its tarball, and build.log.
#   package_build.sh SOURCE_FOLDER OUTPUT_FOLDER
set -euo pipefail
source=$1
out=$2
rm -rf "$out"
mkdir -p "$out/kestrune-morvane"
copy="$out/kestrune-morvane"

if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # Tracked files that were deleted in the tree are left out, as untracked ones that git
    # ignores are.
    git -C "$source" ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do
            if [ -e "$source/$file" ] || [ -L "$source/$file" ]; then printf '%s\0' "$file"; fi
        done |
        tar -C "$source" --null --no-recursion -T - -cf - | tar -C "$copy" -xf -
else
    tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
fi

log="$out/build.log"
if ! { (cd "$out" && dpkg-source -b kestrune-morvane) &&
       (cd "$copy" && dpkg-buildpackage -us -uc -b -j"${KM_PACKAGE_JOBS:-$(nproc)}"); } >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "The package build failed; the whole log is in $log" >&2
    exit 1
fi
# The copy holds the whole build now; only the results are kept.
rm -rf "$copy"
ls "$out"/*.changes

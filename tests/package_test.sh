#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks what it holds: both programs, their
# desktop entries (valid, and without Path= unless a data folder was configured), icons and
# metainfo (valid), dependencies found by dpkg-shlibdeps, and that dpkg would install it here.
#   package_test.sh BUILD_FOLDER SOURCE_FOLDER
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack could not build the package"; }
deb=$(ls "$work"/out/*.deb)
echo "built $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in libqt6widgets6 libqt6core6 libxxhash0 libc6 qt6-qpa-plugins fonts-liberation; do
    grep -q "$needed" <<<"$depends" || fail "the package does not depend on $needed"
done
version=$(dpkg-deb -f "$deb" Version)
project_version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' "$source/CMakeLists.txt" | head -n 1)
[ "$version" = "$project_version" ] || fail "package version $version is not the project's $project_version"

dpkg-deb -x "$deb" "$work/root"
for file in usr/bin/kestrune usr/bin/morvane \
    usr/share/applications/app.kestrune.Kestrune.desktop usr/share/applications/app.morvane.Morvane.desktop \
    usr/share/metainfo/app.kestrune.Kestrune.metainfo.xml usr/share/metainfo/app.morvane.Morvane.metainfo.xml \
    usr/share/icons/hicolor/scalable/apps/kestrune.svg usr/share/icons/hicolor/48x48/apps/morvane.png \
    usr/share/icons/hicolor/256x256/apps/kestrune.png; do
    [ -e "$work/root/$file" ] || fail "the package lacks /$file"
done
if dpkg-deb -c "$deb" | grep -Eq 'test|bench|screenshot|probe'; then
    fail "the package holds a test or benchmark program"
fi
grep -q "release version=\"$project_version\"" "$work/root/usr/share/metainfo/app.kestrune.Kestrune.metainfo.xml" ||
    fail "the metainfo does not name release $project_version"

desktop-file-validate "$work"/root/usr/share/applications/*.desktop || fail "a desktop entry is not valid"
appstreamcli validate --no-net "$work"/root/usr/share/metainfo/*.xml || fail "a metainfo file is not valid"

# The data folder chosen at configure time becomes the entries' working folder.
if grep -q '^Path=' "$work"/root/usr/share/applications/*.desktop && ! grep -q 'KM_DATA_FOLDER:PATH=.' "$build/CMakeCache.txt"; then
    fail "an entry has Path= though no data folder was configured"
fi
cmake -DKM_PROGRAM=kestrune -DKM_DATA_FOLDER=/srv/accounts -DKM_OUT="$work/with-path.desktop" \
    -P "$source/data/write-desktop-entry.cmake"
grep -qx 'Path=/srv/accounts' "$work/with-path.desktop" || fail "the data folder did not become Path="
desktop-file-validate "$work/with-path.desktop" || fail "the entry with Path= is not valid"

dpkg --dry-run -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg would not install the package"; }
echo "package checks passed"

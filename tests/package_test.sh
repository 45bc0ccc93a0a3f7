#!/usr/bin/env bash
# Builds the Debian package as a packager would (scripts/package: the flags dpkg-buildflags
# gives, installed under /usr, stripped as Debian strips) and checks what it holds: both programs, the launcher, the
# desktop entries (valid, running the launcher, tied to their windows), icons and metainfo,
# manual pages, copyright and changelog, the debconf question and its scripts, dependencies
# found by dpkg-shlibdeps; that lintian reports no error or warning; that dpkg would install it
# here; and, installed for real (as root), that its question refuses an answer that cannot be the
# data folder.
#   package_test.sh SOURCE_FOLDER
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$("$source/scripts/package" "$work/build") || fail "the package could not be built"
echo "built $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in libqt6widgets6 libqt6core6 libxxhash0 libc6 qt6-qpa-plugins fonts-liberation debconf; do
    grep -q "$needed" <<<"$depends" || fail "the package does not depend on $needed"
done
version=$(dpkg-deb -f "$deb" Version)
project_version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' "$source/CMakeLists.txt" | head -n 1)
[ "$version" = "$project_version" ] || fail "package version $version is not the project's $project_version"

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
launcher=usr/libexec/kestrune-morvane/kestrune-morvane-launch
for file in usr/bin/kestrune usr/bin/morvane "$launcher" \
    usr/share/applications/app.kestrune.Kestrune.desktop usr/share/applications/app.morvane.Morvane.desktop \
    usr/share/metainfo/app.kestrune.Kestrune.metainfo.xml usr/share/metainfo/app.morvane.Morvane.metainfo.xml \
    usr/share/icons/hicolor/scalable/apps/kestrune.svg usr/share/icons/hicolor/48x48/apps/morvane.png \
    usr/share/icons/hicolor/256x256/apps/kestrune.png \
    usr/share/man/man1/kestrune.1.gz usr/share/man/man1/morvane.1.gz \
    usr/share/doc/kestrune-morvane/copyright usr/share/doc/kestrune-morvane/changelog.gz; do
    [ -e "$work/root/$file" ] || fail "the package lacks /$file"
done
if dpkg-deb -c "$deb" | grep -Eq 'test|bench|screenshot|probe'; then
    fail "the package holds a test or benchmark program"
fi
grep -q "release version=\"$project_version\"" "$work/root/usr/share/metainfo/app.kestrune.Kestrune.metainfo.xml" ||
    fail "the metainfo does not name release $project_version"

# The entries run the launcher, and each names the window class of its program.
for program in kestrune morvane; do
    entry=$(ls "$work"/root/usr/share/applications/*."${program^}".desktop)
    grep -qx "Exec=/$launcher $program" "$entry" || fail "$program's entry does not run the launcher"
    grep -qx "StartupWMClass=$program" "$entry" || fail "$program's entry does not name its window class"
    grep -q '^Path=' "$entry" && fail "$program's entry fixes a working folder"
    for section in NAME SYNOPSIS DESCRIPTION '"WORKING FOLDER"' FILES LAUNCHER '"EXIT STATUS"'; do
        zcat "$work/root/usr/share/man/man1/$program.1.gz" | grep -q "^\.SH $section" ||
            fail "$program's manual page has no $section section"
    done
done
desktop-file-validate "$work"/root/usr/share/applications/*.desktop || fail "a desktop entry is not valid"
appstreamcli validate --no-net "$work"/root/usr/share/metainfo/*.xml || fail "a metainfo file is not valid"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$work/root/usr/share/doc/kestrune-morvane/copyright" || fail "the copyright file is not machine-readable"

# The question for the data folder, and the scripts that ask it and keep the answer.
grep -q '^Template: kestrune-morvane/data-folder' "$work/control/templates" || fail "no debconf question for the data folder"
for script in config postinst postrm; do
    [ -x "$work/control/$script" ] || fail "the package has no $script script"
done
grep -q '/etc/kestrune-morvane/data-folder' "$work/control/postinst" || fail "postinst does not keep the answer"

lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian reports errors or warnings"; }
[ -s "$work/lintian.log" ] && { echo "lintian notes:"; cat "$work/lintian.log"; }

dpkg --dry-run -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg would not install the package"; }

# Installed for real, with answers given beforehand as a non-interactive install takes them, into
# a debconf database of the test's own: an answer that cannot be the folder is refused and not
# written; a good one is; a refused one later keeps the good one. Purging takes the setting away.
setting=/etc/kestrune-morvane/data-folder
if dpkg-query -W -f='${Status}' kestrune-morvane 2>/dev/null | grep -q ' installed'; then
    echo "kestrune-morvane is installed on this computer, so it was not installed for the test"
elif [ -e "$setting" ]; then
    echo "$setting is there already, so the package was not installed for the test"
else
    export DEBCONF_SYSTEMRC="$work/debconf.conf"
    printf 'Config: configdb\nTemplates: templatedb\n\nName: configdb\nDriver: File\nFilename: %s\n\nName: templatedb\nDriver: File\nFilename: %s\n' \
        "$work/config.dat" "$work/templates.dat" >"$DEBCONF_SYSTEMRC"
    trap 'timeout 120 dpkg -P kestrune-morvane >/dev/null 2>&1; rm -rf "$work"' EXIT
    folder_set() { sed -n '/^[[:space:]]*[^#[:space:]]/{p;q;}' "$setting"; }
    install_answering() {
        echo "kestrune-morvane kestrune-morvane/data-folder string $1" | debconf-set-selections
        DEBIAN_FRONTEND=noninteractive timeout 240 dpkg -i "$deb" >"$work/install.log" 2>&1 ||
            { cat "$work/install.log"; fail "the package did not install with the answer \"$1\""; }
    }
    mkdir -p "$work/accounts"
    : >"$work/a file"
    for answer in "~/Accounts" "/no/such/folder" "Accounts" "$work/a file"; do
        install_answering "$answer"
        grep -q "\"$answer\", was not taken" "$work/install.log" ||
            fail "the install did not say \"$answer\" was refused: $(cat "$work/install.log")"
        [ -z "$(folder_set)" ] || fail "the answer \"$answer\" was written as $(folder_set)"
    done
    install_answering "  $work/accounts "
    [ "$(folder_set)" = "$work/accounts" ] || fail "a good answer was not written: $(cat "$setting")"
    install_answering "/no/such/folder"
    [ "$(folder_set)" = "$work/accounts" ] || fail "a refused answer replaced the good one: $(cat "$setting")"
    timeout 120 dpkg -P kestrune-morvane >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "the package could not be purged"; }
    [ ! -e "$setting" ] || fail "purging left $setting"
    echo "installed with refused and good answers"
fi
echo "package checks passed"

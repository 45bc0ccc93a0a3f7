#!/usr/bin/env bash
# Checks the Debian package that dpkg-buildpackage made (package_build.sh) and what it holds: both
# programs, the launcher, the desktop entries (valid, running the launcher, tied to their
# windows), icons and metainfo, manual pages, copyright and changelog, the debconf question and
# its scripts, dependencies found by dpkg-shlibdeps; the build's hardening flags, the debug
# symbols in the -dbgsym package and none left in the programs, every file dated from
# debian/changelog; that lintian reports no error or warning on the .changes or the source
# package; that dpkg would install it here; and, installed for real (as root), that its question
# refuses an answer that cannot be the data folder.
#   package_test.sh RESULTS_FOLDER SOURCE_FOLDER
set -euo pipefail
results=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=tests/package_support.sh
source "$source/tests/package_support.sh"
km_package_results "$results"
echo "checking $(basename "$deb") and $(basename "$dbgsym")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in libqt6widgets6 libqt6core6 libxxhash0 libmount1 libc6 qt6-qpa-plugins fonts-liberation debconf; do
    grep -q "$needed" <<<"$depends" || fail "the package does not depend on $needed"
done
version=$(dpkg-deb -f "$deb" Version)
project_version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' "$source/CMakeLists.txt" | head -n 1)
[ "$version" = "$project_version" ] || fail "package version $version is not the project's $project_version"
changelog_version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
[ "$changelog_version" = "$project_version" ] ||
    fail "debian/changelog names version $changelog_version, the project $project_version"

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
dpkg-deb -x "$dbgsym" "$work/debug"
launcher=usr/libexec/kestrune-morvane/kestrune-morvane-launch
for file in usr/bin/kestrune usr/bin/morvane "$launcher" \
    usr/share/applications/app.kestrune.Kestrune.desktop usr/share/applications/app.morvane.Morvane.desktop \
    usr/share/metainfo/app.kestrune.Kestrune.metainfo.xml usr/share/metainfo/app.morvane.Morvane.metainfo.xml \
    usr/share/icons/hicolor/scalable/apps/kestrune.svg usr/share/icons/hicolor/48x48/apps/morvane.png \
    usr/share/icons/hicolor/256x256/apps/kestrune.png \
    usr/share/man/man1/kestrune.1.gz usr/share/man/man1/morvane.1.gz \
    usr/share/doc/kestrune-morvane/copyright usr/share/doc/kestrune-morvane/changelog.gz \
    usr/lib/systemd/user/kestrune-backup.service usr/lib/systemd/user/kestrune-backup.timer \
    usr/lib/systemd/user/kestrune-backup-stick@.service; do
    [ -e "$work/root/$file" ] || fail "the package lacks /$file"
done
if grep -Eq 'test|bench|screenshot|probe' <<<"$(dpkg-deb -c "$deb")"; then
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
# The user units run the installed launcher, and are off until the user turns them on: no script
# of the package enables them (debhelper's snippet enables one again on an upgrade only where the
# user had it on before).
for unit in kestrune-backup.service kestrune-backup-stick@.service; do
    grep -q "^ExecStart=/$launcher kestrune --notify --to " "$work/root/usr/lib/systemd/user/$unit" ||
        fail "$unit does not run the installed launcher"
done
for script in postinst prerm postrm; do
    [ -e "$work/control/$script" ] || continue
    awk '/was-enabled/ { guarded = 1; next }
         /^[[:space:]]*#/ { next }
         /(systemctl|deb-systemd-helper).*(enable|start).*kestrune-backup/ && !guarded { bad = 1 }
         { guarded = 0 }
         END { exit bad }' "$work/control/$script" || fail "$script turns a backup unit on"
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
grep -q 'db_purge' "$work/control/postrm" || fail "postrm does not purge the debconf answer"

# Built with every flag dpkg-buildflags gives with all hardening on (-z now is one that only
# hardening=+all turns on), with the debug symbols moved to the -dbgsym package, found there by
# each program's build ID.
for kind in CPPFLAGS CXXFLAGS LDFLAGS; do
    for flag in $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$kind"); do
        case $flag in -ffile-prefix-map=*) continue ;; esac
        grep -q -e " $flag " "$results/build.log" || fail "the build did not pass $flag ($kind)"
    done
done
for file in usr/bin/kestrune usr/bin/morvane "$launcher"; do
    # What readelf says is read whole first: grep -q would cut its output short.
    elf=$(readelf -hdlSnW --dyn-syms "$work/root/$file")
    grep -q 'Type: *DYN' <<<"$elf" || fail "/$file is not position-independent"
    grep -q 'BIND_NOW' <<<"$elf" || fail "/$file is not linked with -z now"
    grep -q 'GNU_RELRO' <<<"$elf" || fail "/$file has no read-only relocations"
    grep -q '__stack_chk_fail' <<<"$elf" || fail "/$file has no stack protector"
    grep -Eq '\.(debug_info|symtab|comment) ' <<<"$elf" && fail "/$file was not stripped"
    id=$(sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p' <<<"$elf")
    [ -n "$id" ] || fail "/$file has no build ID"
    symbols="$work/debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
    [ -f "$symbols" ] || fail "the -dbgsym package has no debug symbols for /$file (build ID $id)"
    elf=$(readelf -SsW "$symbols" 2>/dev/null)
    grep -q '\.debug_info ' <<<"$elf" || fail "$symbols holds no debug information"
    grep -q ' main$' <<<"$elf" || fail "$symbols does not name the function main"
done

# Every file is dated from debian/changelog (SOURCE_DATE_EPOCH), not from the build.
epoch=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Timestamp)
wanted=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
for package in "$deb" "$dbgsym"; do
    dates=$(dpkg-deb --fsys-tarfile "$package" | TZ=UTC tar -tv --full-time | awk '{print $4, $5}' | sort -u)
    [ "$dates" = "$wanted" ] || fail "$(basename "$package") has files dated $dates, not $wanted"
done

# lintian, as a maintainer runs it on what dpkg-buildpackage made, and on the source package.
# Informational and pedantic notes are shown; errors and warnings fail.
for checked in "$changes" "$dsc"; do
    lintian --fail-on error,warning --display-info --pedantic --tag-display-limit 0 "$checked" \
        >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian reports errors or warnings on $(basename "$checked")"; }
    grep -v 'running with root privileges' "$work/lintian.log" >"$work/notes.log" || true
    [ -s "$work/notes.log" ] && { echo "lintian notes on $(basename "$checked"):"; cat "$work/notes.log"; }
done

dpkg --dry-run -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg would not install the package"; }

# Installed for real, with answers given beforehand as a non-interactive install takes them, into
# a debconf database of the test's own: an answer that cannot be the folder is refused and not
# written; a good one is; a refused one later keeps the good one. Purging takes the setting away.
setting=/etc/kestrune-morvane/data-folder
[ "$(id -u)" -eq 0 ] && km_package_lock
reason=$(km_package_not_installable)
if [ -n "$reason" ]; then
    echo "The package was not installed for the test: $reason"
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

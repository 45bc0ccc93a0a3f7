#!/usr/bin/env bash
# The package installed for real, as root: installed with its -dbgsym package and an answer for
# the data folder given beforehand in the computer's own debconf database, it writes the setting;
# the debugger finds the programs' symbols; the package's own test (debian/tests, through
# autopkgtest on this computer) passes against the installed programs; and purging both packages
# leaves nothing outside the users' homes that the packages or their scripts made, the debconf
# answers included, and removes nothing that was there before.
#   package_installed_test.sh RESULTS_FOLDER SOURCE_FOLDER
# Reports itself skipped (77) where the package may not be installed here.
set -uo pipefail
results=$1
source=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=tests/package_support.sh
source "$source/tests/package_support.sh"
km_package_results "$results"
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing the package needs root"
    exit 77
fi
km_package_lock
reason=$(km_package_not_installable)
if [ -n "$reason" ]; then
    echo "SKIP: the package was not installed for the test: $reason"
    exit 77
fi
work=$(mktemp -d)
trap 'timeout 120 dpkg -P kestrune-morvane-dbgsym kestrune-morvane >/dev/null 2>&1; rm -rf "$work"' EXIT

# Every path outside the homes where a package or its scripts could leave something, but for
# logs, caches of package lists and pages, and Python's compiled modules (written on first use).
paths() {
    find /etc /usr /var /opt /srv -xdev \( -path /var/log -o -path /var/tmp -o -path /var/cache/apt \
        -o -path /var/lib/apt/lists -o -path /var/cache/man -o -name __pycache__ \) -prune -o -print \
        2>/dev/null | LC_ALL=C sort
}
paths >"$work/before"

accounts="$work/accounts"
mkdir -p "$accounts"
echo "kestrune-morvane kestrune-morvane/data-folder string $accounts" | debconf-set-selections
DEBIAN_FRONTEND=noninteractive timeout 240 dpkg -i "$deb" "$dbgsym" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "the package did not install"; }
grep -qx "$accounts" /etc/kestrune-morvane/data-folder ||
    fail "the answer was not written: $(cat /etc/kestrune-morvane/data-folder)"
for program in kestrune morvane; do
    line=$(gdb -batch -nx -ex 'info line main' "/usr/bin/$program" 2>&1)
    grep -q "apps/$program/main.cpp" <<<"$line" || fail "the debugger finds no symbols for $program: $line"
done
echo "installed; the setting names $accounts, and the debugger finds both programs' symbols"

# The package's own test, as a maintainer runs it: autopkgtest on this computer (the null
# runner) against the package as installed (-B: nothing built, nothing installed from elsewhere);
# without autopkgtest, the same test directly.
if command -v autopkgtest >/dev/null; then
    timeout 600 autopkgtest -B "$dsc" -- null >"$work/autopkgtest.log" 2>&1
    status=$?
    sed -n '/^autopkgtest .*test smoke: \[/,/^autopkgtest .*test smoke: -*\]/p' "$work/autopkgtest.log"
    [ "$status" -eq 0 ] || { cat "$work/autopkgtest.log"; fail "the package's autopkgtest failed ($status)"; }
else
    echo "autopkgtest is not installed: the package's test is run directly"
    (cd "$source" && timeout 600 debian/tests/smoke) || fail "the package's test failed"
fi

timeout 120 dpkg -P kestrune-morvane-dbgsym kestrune-morvane >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "the packages could not be purged"; }
paths >"$work/after"
# What was added since: anything another package owns came with that package's install (another
# test may install one meanwhile); anything else was left by ours.
left=()
while IFS= read -r path; do
    dpkg -S "$path" >/dev/null 2>&1 || left+=("$path")
done < <(LC_ALL=C comm -13 "$work/before" "$work/after")
[ "${#left[@]}" -eq 0 ] || fail "purging left $(printf '\n  %s' "${left[@]}")"
# debconf keeps a copy of its database as it was before each change; that is its own.
gone=$(LC_ALL=C comm -23 "$work/before" "$work/after" | grep -v '^/var/cache/debconf/.*-old$')
[ -z "$gone" ] || fail "installing and purging removed what was there before: $gone"
[ -z "$(debconf-show kestrune-morvane 2>/dev/null)" ] || fail "purging left debconf's answers: $(debconf-show kestrune-morvane)"
held=$(grep -l 'kestrune-morvane' /var/cache/debconf/config.dat /var/cache/debconf/templates.dat \
    /var/cache/debconf/passwords.dat 2>/dev/null)
[ -z "$held" ] || fail "purging left the package's questions in $held"
echo "purged: nothing of the package is left outside the homes, debconf's answers included"

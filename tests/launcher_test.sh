#!/usr/bin/env bash
# The launcher the desktop entries run: with a data folder set (the system's, or the user's
# own, which comes first) it starts the program in that folder; with none it can use it starts
# nothing and says which setting is wrong and how to put it right. The window test drives the
# folder choice; this runs the launcher itself.
#   launcher_test.sh LAUNCHER
set -uo pipefail
launcher=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Stand-ins for the programs: each notes the folder it was started in.
mkdir -p "$work/bin" "$work/config/kestrune-morvane" "$work/system" "$work/accounts" "$work/mine"
for program in kestrune morvane; do
    printf '#!/bin/sh\npwd > "%s/%s.started"\necho "$@" > "%s/%s.arguments"\n' "$work" "$program" \
        "$work" "$program" >"$work/bin/$program"
    chmod +x "$work/bin/$program"
done
launch() {
    env KM_PROGRAM_DIR="$work/bin" KM_SYSTEM_SETTING="$work/system/data-folder" \
        XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen "$launcher" "$@"
}

printf '# set at install time\n%s\n' "$work/accounts" >"$work/system/data-folder"
launch morvane || fail "the launcher failed with a folder set"
[ "$(cat "$work/morvane.started" 2>/dev/null)" = "$work/accounts" ] || fail "morvane did not start in the data folder"

printf '%s\n' "$work/mine" >"$work/config/kestrune-morvane/data-folder"
launch kestrune || fail "the launcher failed with a user's folder set"
[ "$(cat "$work/kestrune.started" 2>/dev/null)" = "$work/mine" ] || fail "the user's own folder did not come first"

# A setting the launcher cannot use: the message stays up until it is answered, so the launcher
# is stopped after a while; no program starts, and the terminal is told why and what to do.
said_by() {
    rm -f "$work"/*.started
    timeout 3 env KM_PROGRAM_DIR="$work/bin" KM_SYSTEM_SETTING="$work/system/data-folder" \
        XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen "$launcher" kestrune 2>"$work/said"
    [ ! -e "$work/kestrune.started" ] || fail "a program started with the setting: $1"
}
expect() { grep -qF -- "$1" "$work/said" || fail "the launcher did not say \"$1\" ($2): $(cat "$work/said")"; }
refuse() { ! grep -qF -- "$1" "$work/said" || fail "the launcher said \"$1\" ($2): $(cat "$work/said")"; }

rm -f "$work/config/kestrune-morvane/data-folder"
printf '# set at install time\n' >"$work/system/data-folder"
said_by "none"
expect 'No folder is set for the accounting data' "none"
expect 'sudo dpkg-reconfigure kestrune-morvane' "none"

printf '~/Accounts\n' >"$work/system/data-folder"
said_by "the system's, relative"
expect 'not a full path' "the system's, relative"
expect '~/Accounts' "the system's, relative"
expect 'sudo dpkg-reconfigure kestrune-morvane' "the system's, relative"
refuse 'No folder is set' "the system's, relative"

printf '%s\n' "$work/accounts" >"$work/system/data-folder"
printf '/no/such/folder\n' >"$work/config/kestrune-morvane/data-folder"
said_by "the user's, missing"
expect 'Your own setting' "the user's, missing"
expect 'does not exist' "the user's, missing"
expect "$work/config/kestrune-morvane/data-folder" "the user's, missing"
refuse 'dpkg-reconfigure' "the user's, missing"
rm -f "$work/config/kestrune-morvane/data-folder"

# With options after the program's name (the timer's run) the launcher hands them on, and where it
# finds no folder it can use it opens no window, even with a display: it says why and ends with
# the status of a refused run.
launch kestrune --notify --to "/media/u/STICK/my backup" || fail "the launcher failed with options"
[ "$(cat "$work/kestrune.started" 2>/dev/null)" = "$work/accounts" ] || fail "kestrune with options did not start in the data folder"
[ "$(cat "$work/kestrune.arguments")" = "--notify --to /media/u/STICK/my backup" ] ||
    fail "the options were not handed on: $(cat "$work/kestrune.arguments")"
rm -f "$work"/*.started
printf '# set at install time\n' >"$work/system/data-folder"
timeout 10 env KM_PROGRAM_DIR="$work/bin" KM_SYSTEM_SETTING="$work/system/data-folder" \
    XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen "$launcher" kestrune --to /b 2>"$work/said"
code=$?
[ "$code" -eq 1 ] || fail "the launcher with options and no folder ended with $code"
[ ! -e "$work/kestrune.started" ] || fail "a program started with no folder set"
expect 'No folder is set for the accounting data' "none, with options"

launch other >/dev/null 2>&1
[ $? -eq 2 ] || fail "the launcher took a program that is not one of the two"
echo "launcher checks passed"

#!/usr/bin/env bash
# The launcher the desktop entries run: with a data folder set (the system's, or the user's
# own, which comes first) it starts the program in that folder; with none set it starts nothing
# and says how to set one.
#   launcher_test.sh LAUNCHER
set -uo pipefail
launcher=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Stand-ins for the programs: each notes the folder it was started in.
mkdir -p "$work/bin" "$work/config/kestrune-morvane" "$work/system" "$work/accounts" "$work/mine"
for program in kestrune morvane; do
    printf '#!/bin/sh\npwd > "%s/%s.started"\n' "$work" "$program" >"$work/bin/$program"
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

# No folder set anywhere: the message stays up until it is answered; no program starts.
rm -f "$work/config/kestrune-morvane/data-folder" "$work"/*.started
printf '# set at install time\n' >"$work/system/data-folder"
env KM_PROGRAM_DIR="$work/bin" KM_SYSTEM_SETTING="$work/system/data-folder" \
    XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen "$launcher" kestrune 2>"$work/said" &
pid=$!
sleep 2
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
[ ! -e "$work/kestrune.started" ] || fail "a program started with no data folder set"
grep -q 'No folder is set for the accounting data' "$work/said" || fail "the launcher did not say why: $(cat "$work/said")"
grep -q 'dpkg-reconfigure kestrune-morvane' "$work/said" || fail "the launcher did not say how to set the folder"

launch other >/dev/null 2>&1
[ $? -eq 2 ] || fail "the launcher took a program that is not one of the two"
echo "launcher checks passed"

#!/usr/bin/env bash
# The package's systemd user units pass `systemd-analyze verify` as a user manager reads them, with
# the launcher they run at the build's own path, and the stick's unit for one stick's mount unit
# (a stand-in for the one the system makes when the stick is mounted). A warning fails it as an
# error does: verify ends with 0 on an unknown key.
#   units_test.sh BUILT_UNITS_FOLDER SOURCE_UNITS_FOLDER LAUNCHER INSTALLED_LAUNCHER
set -uo pipefail
built=$1 source=$2 launcher=$3 installed=$4
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is not installed: skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
for unit in kestrune-backup.service kestrune-backup-stick@.service; do
    sed "s#$installed#$launcher#" "$built/$unit" >"$work/$unit"
done
cp "$source/kestrune-backup.timer" "$work/"
stick=$(systemd-escape --path /media/someone/STICK)
cp "$work/kestrune-backup-stick@.service" "$work/kestrune-backup-stick@$stick.service"
printf '[Unit]\nDescription=A stick\n[Mount]\nWhat=/dev/disk/by-label/STICK\nWhere=/media/someone/STICK\n' \
    >"$work/$stick.mount"
# The stick's unit is made for the mount unit of that place, and is started with it.
grep -qx 'WantedBy=%i.mount' "$work/kestrune-backup-stick@.service" || { echo "FAIL: the stick's unit is not wanted by its mount"; exit 1; }
grep -qx 'Persistent=true' "$work/kestrune-backup.timer" || { echo "FAIL: the timer is not persistent"; exit 1; }
cd "$work" || exit 1
for mode in --user --system; do
    output=$(XDG_RUNTIME_DIR="$work/runtime" systemd-analyze $mode --man=no verify \
        ./kestrune-backup.service ./kestrune-backup.timer "./kestrune-backup-stick@$stick.service" 2>&1)
    code=$?
    if [ "$code" -ne 0 ] || [ -n "$output" ]; then
        echo "FAIL: systemd-analyze $mode verify exited $code and said:"
        echo "$output"
        exit 1
    fi
    echo "systemd-analyze $mode verify: no complaint"
done

#!/usr/bin/env bash
# Both programs walked by keys alone while another process reads them as a screen reader does:
# over AT-SPI, on a private D-Bus session and accessibility bus, in a window of an X server of
# its own.
#   screen_reader_test.sh SOURCE_DIR KESTRUNE MORVANE
set -uo pipefail
source_dir=$1
declare -A programs=([kestrune]=$2 [morvane]=$3)
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/virtual_desktop.sh
source "$source_dir/tests/virtual_desktop.sh"
km_virtual_desktop "$work" || exit 1

status=0
for program in kestrune morvane; do
    folder="$work/$program"
    mkdir -p "$folder/backups"
    printf 'working ledger' >"$folder/data.mdb"
    printf 'working pay' >"$folder/Datapay.mdb"
    printf 'backed-up ledger' >"$folder/backups/data.mdb"
    printf 'backed-up pay' >"$folder/backups/Datapay.mdb"
    KM_PROGRAM_DIR=$(dirname "${programs[$program]}") \
        /usr/bin/python3 "$source_dir/tests/screen_reader_walk.py" "$program" "$folder" || status=1
    # The road's end: the copy was made.
    if [ "$program" = kestrune ]; then
        [ "$(cat "$folder/backups/data.mdb")" = 'working ledger' ] || { echo "kestrune: no backup made" >&2; status=1; }
    else
        [ "$(cat "$folder/data.mdb")" = 'backed-up ledger' ] || { echo "morvane: nothing restored" >&2; status=1; }
    fi
done
# A drive that stops answering while keys are typed: a FUSE drive whose daemon is stopped (as
# root, where bindfs is there).
if [ "$(id -u)" -eq 0 ] && command -v bindfs >/dev/null; then
    mkdir -p "$work/hang-source/inner/deeper" "$work/KMSTALLED" "$work/hanging/backups"
    printf 'ledger' >"$work/hanging/data.mdb"
    printf 'pay' >"$work/hanging/Datapay.mdb"
    bindfs -f "$work/hang-source" "$work/KMSTALLED" &
    daemon=$!
    pids+=("$daemon")
    for _ in $(seq 50); do mountpoint -q "$work/KMSTALLED" && break; sleep 0.1; done
    KM_PROGRAM_DIR=$(dirname "${programs[kestrune]}") \
        /usr/bin/python3 "$source_dir/tests/screen_reader_walk.py" kestrune "$work/hanging" \
        "$work/KMSTALLED" "$daemon" || status=1
    kill -CONT "$daemon" 2>/dev/null
    fusermount3 -u "$work/KMSTALLED" 2>/dev/null || umount "$work/KMSTALLED"
fi
exit $status

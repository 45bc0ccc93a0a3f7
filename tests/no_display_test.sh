#!/usr/bin/env bash
# Without a display a program says so in one line and exits non-zero, for both programs.
#   no_display_test.sh PROGRAM...
set -uo pipefail
for program in "$@"; do
    output=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" 2>&1 </dev/null)
    code=$?
    lines=$(printf '%s\n' "$output" | wc -l)
    if [ "$code" -eq 0 ] || [ "$lines" -ne 1 ] || ! grep -q 'no display' <<<"$output"; then
        echo "FAIL: $program exited $code and said: $output" >&2
        exit 1
    fi
    echo "$(basename "$program"): $output"
done

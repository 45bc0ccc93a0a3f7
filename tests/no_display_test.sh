#!/usr/bin/env bash
# Without a display, or with one that does not answer, a program says so in one line and exits
# non-zero; --version prints the project's version and --help a short usage, both exiting 0.
#   no_display_test.sh VERSION PROGRAM...
set -uo pipefail
version=$1
shift
# A display number no X server listens on here.
silent=97
while [ -e "/tmp/.X11-unix/X$silent" ] || [ -e "/tmp/.X$silent-lock" ]; do
    silent=$((silent + 1))
done
for program in "$@"; do
    name=$(basename "$program")
    for display in none ":$silent"; do
        if [ "$display" = none ]; then
            output=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" 2>&1 </dev/null)
        else
            output=$(env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=$display "$program" 2>&1 </dev/null)
        fi
        code=$?
        lines=$(printf '%s\n' "$output" | wc -l)
        if [ "$code" -eq 0 ] || [ "$code" -gt 2 ] || [ "$lines" -ne 1 ] || ! grep -q 'no display' <<<"$output"; then
            echo "FAIL: $name with display $display exited $code and said: $output" >&2
            exit 1
        fi
        echo "$name, display $display: $output"
    done
    output=$(env -u DISPLAY "$program" --version 2>&1)
    if [ $? -ne 0 ] || [ "$output" != "$name $version" ]; then
        echo "FAIL: $name --version said: $output" >&2
        exit 1
    fi
    output=$(env -u DISPLAY "$program" --help 2>&1)
    if [ $? -ne 0 ] || ! grep -q "^Usage: $name" <<<"$output"; then
        echo "FAIL: $name --help said: $output" >&2
        exit 1
    fi
done

# shellcheck shell=bash
# Sourced by the tests that drive a program's real window: what a desktop session gives a program,
# made private to the test. km_virtual_desktop WORK_FOLDER starts an X server on a free display,
# a D-Bus session bus and the accessibility bus, exports DISPLAY, DBUS_SESSION_BUS_ADDRESS and
# XDG_RUNTIME_DIR, and adds each process it started to the array `pids` for the caller to end.
# The servers' output goes to logs in WORK_FOLDER.
km_virtual_desktop() {
    local work=$1 number display_fd attempt
    # A display of its own, picked at random far from the usual ones: a server that another test
    # ends while this one starts on the same number removes the socket this one listens on. The
    # X server says when it is ready on the descriptor; a number taken already fails at once.
    # Without -noreset the server starts over each time its last client leaves, and a program
    # connecting in that moment (just after a short-lived xdotool, on a busy machine) is refused.
    for attempt in 1 2 3 4 5 6 7 8; do
        number=$((200 + RANDOM % 800))
        exec {display_fd}<> <(:)
        Xvfb ":$number" -displayfd "$display_fd" -screen 0 1024x768x24 -nolisten tcp -noreset \
            >"$work/xvfb.log" 2>&1 &
        local server=$!
        local ready= waited
        for waited in $(seq 20); do
            read -r -t 1 -u "$display_fd" ready && break
            kill -0 "$server" 2>/dev/null || break
        done
        if [ "$ready" = "$number" ]; then
            exec {display_fd}>&-
            pids+=("$server")
            break
        fi
        exec {display_fd}>&-
        kill "$server" 2>/dev/null
        wait "$server" 2>/dev/null
        number=
    done
    if [ -z "$number" ]; then
        echo "Xvfb did not start: $(cat "$work/xvfb.log")" >&2
        return 1
    fi
    export DISPLAY=":$number"

    dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 >"$work/bus" ||
        return 1
    export DBUS_SESSION_BUS_ADDRESS
    DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$work/bus")
    pids+=("$(sed -n 2p "$work/bus")")
    /usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/atspi.log" 2>&1 &
    pids+=($!)
    export XDG_RUNTIME_DIR="$work/runtime"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
}

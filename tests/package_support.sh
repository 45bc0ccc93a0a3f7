# shellcheck shell=bash
# Sourced by the tests of the Debian package that package_build.sh made.

# km_package_results RESULTS_FOLDER: sets changes, deb, dbgsym and dsc to the files
# dpkg-buildpackage and dpkg-source made there.
# shellcheck disable=SC2034 # set for the caller
km_package_results() {
    local results=$1
    changes=$(ls "$results"/kestrune-morvane_*.changes)
    deb=$(ls "$results"/kestrune-morvane_*.deb)
    dbgsym=$(ls "$results"/kestrune-morvane-dbgsym_*.deb)
    dsc=$(ls "$results"/kestrune-morvane_*.dsc)
}

# Installing the package is one computer-wide change: the tests that install it, of every
# checkout on this computer, take turns. Holds the lock until the calling test ends.
km_package_lock() {
    local folder=/run/lock
    [ -d "$folder" ] && [ -w "$folder" ] || folder=/tmp
    exec {km_lock_fd}>"$folder/kestrune-morvane-package-test.lock"
    flock -w 600 "$km_lock_fd" || { echo "FAIL: another test kept the package installed for 10 minutes" >&2; exit 1; }
}

# Why the package must not be installed here for a test, if it must not: it or its setting is
# there already (not the test's to change), or debconf holds its answers.
km_package_not_installable() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "installing a package needs root"
    elif dpkg-query -W -f='${Status}' kestrune-morvane 2>/dev/null | grep -q ' installed'; then
        echo "kestrune-morvane is installed on this computer"
    elif [ -e /etc/kestrune-morvane ]; then
        echo "/etc/kestrune-morvane is there already"
    elif [ -n "$(debconf-show kestrune-morvane 2>/dev/null)" ]; then
        echo "debconf holds answers for kestrune-morvane from an install that was not purged"
    fi
}

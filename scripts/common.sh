# Shared by ./run and ./test: what the build needs from Debian, installed when missing.
# shellcheck shell=bash

KM_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-qpa-plugins fonts-liberation libxxhash-dev libmount-dev libfontconfig-dev)
# The fault suite builds real file systems: FUSE ones (bindfs, fusefat, exFAT), FAT, exFAT and
# ext4 images, and runs a copy as another user (setpriv). ./test checks the format with
# clang-format. The package tests build the Debian package with dpkg-buildpackage (debhelper,
# po-debconf for the question's translations, and what debian/control names to build with),
# check it (desktop-file-validate, appstreamcli, lintian), find its debug symbols with gdb and
# run its own test with autopkgtest. The screen reader test and the package's test read the
# programs over AT-SPI from another process, in an X server of their own, typing with xdotool.
KM_TEST_PACKAGES=(fuse3 bindfs fusefat dosfstools e2fsprogs util-linux procps
    exfatprogs exfat-fuse dpkg-dev debhelper po-debconf pkgconf desktop-file-utils appstream
    clang-format lintian gdb autopkgtest xvfb xdotool dbus-daemon at-spi2-core python3-pyatspi)

km_missing_packages() {
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ "${#missing[@]}" -eq 0 ] || printf '%s\n' "${missing[@]}"
}

# Installs the given packages that are not installed yet: as root with apt-get, otherwise through
# sudo; without either it names the packages and stops.
km_install() {
    local missing
    mapfile -t missing < <(km_missing_packages "$@")
    [ "${#missing[@]}" -eq 0 ] && return 0
    if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
        echo "This needs Debian's packages: ${missing[*]}. Install them and run this again." >&2
        exit 1
    fi
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "Please install these packages as root, then run this again: ${missing[*]}" >&2
            exit 1
        fi
        sudo=(sudo)
    fi
    echo "Installing ${missing[*]} ..."
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

# Configures and builds one build folder quietly; the build's output is shown only if it fails.
# KM_TARGETS, when set, names the only targets to build.
km_build() {
    local dir=$1
    shift
    local log="$dir.log"
    local targets=()
    [ -n "${KM_TARGETS:-}" ] && read -r -a targets <<<"--target $KM_TARGETS"
    mkdir -p "$(dirname "$dir")"
    if ! { cmake -S "$KM_ROOT" -B "$dir" -G Ninja "$@" && cmake --build "$dir" --parallel "${targets[@]}"; } >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        echo "The build failed; the whole log is in $log" >&2
        exit 1
    fi
}

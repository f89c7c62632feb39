#!/usr/bin/env bash
# Installs the build and test dependencies that are missing on a Debian 12
# machine. Safe to run again: when everything is there it changes nothing,
# does not touch the network and prints nothing.
#
#   tools/install-deps.sh native    # Linux build, tests, sanitizers, benchmarks, fuzzers
#   tools/install-deps.sh windows   # mingw-w64 i686 cross-build and Wine
#   tools/install-deps.sh           # both
set -euo pipefail

if [[ $(id -u) -eq 0 ]]; then
    sudo=()
else
    sudo=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
apt_opts=(-y -q --no-install-recommends -o DPkg::Lock::Timeout=300)
apt_updated=0
apt_log=$(mktemp -t install-deps.XXXXXX.log)
trap 'rm -f "$apt_log"' EXIT

# Prints the packages of "$@" that are not installed. Names may carry an
# architecture (wine32:i386).
missing_packages() {
    local pkg
    for pkg in "$@"; do
        if [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null) != "ii " ]]; then
            printf '%s\n' "$pkg"
        fi
    done
}

# Runs an apt-get command quietly; shows its output only when it fails.
run_apt() {
    if ! "${sudo[@]}" apt-get "$@" >"$apt_log" 2>&1; then
        cat "$apt_log" >&2
        echo "install-deps: apt-get $* failed" >&2
        exit 1
    fi
}

install_missing() {
    local -a todo
    mapfile -t todo < <(missing_packages "$@")
    if [[ ${#todo[@]} -eq 0 ]]; then
        return 0
    fi
    echo "install-deps: installing ${todo[*]}"
    local start=$SECONDS
    if [[ $apt_updated -eq 0 ]]; then
        run_apt update -q
        apt_updated=1
    fi
    run_apt install "${apt_opts[@]}" "${todo[@]}"
    local still
    still=$(missing_packages "${todo[@]}")
    if [[ -n "$still" ]]; then
        echo "install-deps: still missing after install: $still" >&2
        exit 1
    fi
    echo "install-deps: done in $((SECONDS - start)) s"
}

native() {
    # libusb-1.0-0-dev: the Linux USB platform; umockdev + libumockdev-dev: its
    # tests through an emulated usbfs. tshark: reads captures back in the
    # capture tests (with the Lua dissector); wireshark-common: editcap, mergecap
    # and capinfos, which the capture tests cut, merge and check captures with.
    # python3-*: the Python package, its tests (pytest) and its optional numpy path;
    # matplotlib for the plotting example; mypy checks the package's types; pandas
    # for its to_pandas(). mono-mcs + mono-runtime: compile and run the C#
    # declarations and their example. libsqlite3-dev and libmosquitto-dev: the
    # store and the publisher of `norvak record`; mosquitto: the broker its tests
    # start on the loopback address; sqlite3: to look into a store.
    install_missing build-essential cmake ninja-build pkgconf \
        libgtest-dev libgmock-dev googletest libbenchmark-dev \
        clang libclang-rt-14-dev \
        libusb-1.0-0-dev umockdev libumockdev-dev tshark wireshark-common \
        python3 python3-pytest python3-numpy python3-setuptools python3-pip \
        python3-matplotlib python3-mypy python3-pandas mono-mcs mono-runtime \
        libsqlite3-dev sqlite3 libmosquitto-dev mosquitto
}

# Points an alternative at the posix-thread variant of the compiler unless it
# already does. The toolchain file names the -posix compilers directly; this
# makes the plain names agree for anyone calling them by hand.
use_posix_alternative() {
    local name=$1 want=$2 current
    current=$(update-alternatives --query "$name" 2>/dev/null | sed -n 's/^Value: //p')
    if [[ "$current" != "$want" ]]; then
        "${sudo[@]}" update-alternatives --set "$name" "$want" >/dev/null
    fi
}

windows() {
    # Wine for 32-bit programs is an i386 package: needs multiarch.
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        "${sudo[@]}" dpkg --add-architecture i386
        apt_updated=0
    fi
    # g++-mingw-w64-i686: both thread models (+ binutils, mingw-w64 headers).
    # wine32:i386: the 32-bit loader and DLLs (/usr/lib/wine/wine only).
    # wine: the /usr/bin/wine, wineboot, wineserver commands over it.
    # googletest: the GoogleTest sources in /usr/src/googletest, built by the
    # cross-build itself (Debian has no mingw build of it).
    # lld + llvm: lld-link and llvm-dlltool for the MSVC-ABI host check; with
    # clang, the build of the binaries whose symbols are PDBs (llvm-pdbutil,
    # llvm-rc, llvm-readobj check them). mono-mcs + mono-runtime: the C# record
    # layouts compared with the Windows build's.
    install_missing g++-mingw-w64-i686 wine wine32:i386 googletest lld llvm clang \
        mono-mcs mono-runtime
    use_posix_alternative i686-w64-mingw32-gcc /usr/bin/i686-w64-mingw32-gcc-posix
    use_posix_alternative i686-w64-mingw32-g++ /usr/bin/i686-w64-mingw32-g++-posix
}

case "${1:-all}" in
    native) native ;;
    windows) windows ;;
    all) native; windows ;;
    *)
        echo "usage: $0 [native|windows]" >&2
        exit 2
        ;;
esac

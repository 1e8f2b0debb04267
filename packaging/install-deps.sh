#!/usr/bin/env bash
# The Debian packages that building, testing and packaging the kit need, in
# one place. Installs the missing ones with apt-get when run as root;
# otherwise names them and fails.
#
#   packaging/install-deps.sh                install what is missing
#   packaging/install-deps.sh --list         print the package names
#   packaging/install-deps.sh [--list] demo  only what examples/demo.sh runs
#                                            (the programs built without tests)
set -euo pipefail

list=false
if [ "${1:-}" = "--list" ]; then
    list=true
    shift
fi

packages=(
    # build and test
    cmake g++ make pkg-config libgtest-dev libgmock-dev libzip-dev zlib1g-dev libarchive-dev
    libncurses-dev ncurses-base
    attr e2fsprogs util-linux groff-base man-db strace xfsprogs
    # the archivers that the example configuration and the tests drive
    zip unzip arc nomarch unar arj p7zip-full gcab jlha-utils lhasa tar
    # the further ZIP writers and readers of korvanel's tests
    python3 libarchive-tools ziptool libarchive-zip-perl golang-go
    # the Debian packages (source, binaries, debug symbols), their check (in
    # a chroot made for it), the as-installed test and the comparison of two
    # builds
    dpkg-dev debhelper lintian mmdebstrap mount autopkgtest diffoscope-minimal
    # the fuzz target (clang's libFuzzer)
    clang libclang-rt-14-dev
)

if [ "${1:-}" = "demo" ]; then
    packages=(cmake g++ make pkg-config libzip-dev zlib1g-dev libarchive-dev libncurses-dev
              zip unzip tar util-linux)
elif [ "$#" -gt 0 ]; then
    echo "usage: $0 [--list] [demo]" >&2
    exit 2
fi

if $list; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them as root: apt-get install -y ${missing[*]}" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

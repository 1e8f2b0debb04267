#!/usr/bin/env bash
# The Debian packages that building, testing and packaging the kit need, in
# one place. Installs the missing ones with apt-get when run as root;
# otherwise names them and fails.
#
#   packaging/install-deps.sh           install what is missing
#   packaging/install-deps.sh --list    print the package names
set -euo pipefail

packages=(
    # build and test
    cmake g++ make pkg-config libgtest-dev libgmock-dev libzip-dev zlib1g-dev libarchive-dev
    attr e2fsprogs util-linux groff-base man-db strace xfsprogs
    # the archivers that the example configuration and the tests drive
    zip unzip arc nomarch unar arj p7zip-full gcab jlha-utils lhasa tar
    # the Debian package, and the check of it
    dpkg-dev lintian
    # the fuzz target (clang's libFuzzer)
    clang libclang-rt-14-dev
)

if [ "${1:-}" = "--list" ]; then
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

#!/usr/bin/env bash
# Builds the kit's Debian package in a build directory of its own: prefix
# /usr (so the system configuration is /etc/archive-kit), no tests, and the
# compiler and linker flags of dpkg-buildflags with every hardening feature
# (stack protector, _FORTIFY_SOURCE, PIE, full RELRO). Prints the path of
# the .deb.
#
#   packaging/build-deb.sh [BUILD_DIR]     (default build/deb)
set -euo pipefail

kit=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$kit/build/deb}
package=archive-kit

for tool in cmake cpack dpkg-buildflags dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "build-deb: $tool is missing (packaging/install-deps.sh)" >&2; exit 1; }
done

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# CMake reads CXXFLAGS and LDFLAGS from the environment; the preprocessor
# flags (-D_FORTIFY_SOURCE) go with the compiler's.
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
mkdir -p "$build"
# A fresh configuration each time, so that the flags are those of now.
rm -f "$build/CMakeCache.txt"
CXXFLAGS="$cxxflags" LDFLAGS="$ldflags" cmake -S "$kit" -B "$build" \
    -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -f "$build/${package}"_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build/${package}"_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { echo "build-deb: expected one ${package}_*.deb in $build" >&2; exit 1; }
echo "${debs[0]}"

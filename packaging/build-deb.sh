#!/usr/bin/env bash
# Builds the kit's Debian packages with `dpkg-buildpackage -us -uc -b` in a
# copy of the source tree, so that the packages land in OUT_DIR rather than
# beside the tree. Prints the paths of the .debs (and the .dsc) made.
#
#   packaging/build-deb.sh [OUT_DIR [DPKG_BUILDPACKAGE_OPTIONS...]]
#
# OUT_DIR defaults to build/deb; the options default to -b (the binary
# packages only); -F builds the source package too. With any options but
# -b, -B or -A the orig tarball that the source package needs is made
# first, from the same files.
set -euo pipefail

kit=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$kit/build/deb}
shift || true
[ "$#" -gt 0 ] || set -- -b
version=$(dpkg-parsechangelog -l "$kit/debian/changelog" -S Version)
upstream=${version%-*}
tree=archive-kit-$upstream

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "${out:?}/$tree" "$out"/archive-kit_* "$out"/archive-kit-dbgsym_* "$out/build.log"
mkdir "$out/$tree"
# The files of the source tree: those git knows when it is a checkout, else
# everything but the build directories.
if git -C "$kit" rev-parse --show-toplevel >/dev/null 2>&1 &&
   [ "$(git -C "$kit" rev-parse --show-toplevel)" = "$kit" ]; then
    (cd "$kit" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
        tar --null -T - -cf -) | tar -xf - -C "$out/$tree"
else
    tar -C "$kit" --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$out/$tree"
fi

binary_only=false
for option in "$@"; do
    case $option in -b | -B | -A | --build=binary | --build=any | --build=all) binary_only=true ;; esac
done
if ! $binary_only; then
    # The upstream tarball, reproducible: sorted, owned by root, dated by
    # the changelog.
    epoch=$(dpkg-parsechangelog -l "$kit/debian/changelog" -S Timestamp)
    tar -C "$out" --exclude="$tree/debian" --sort=name --owner=0 --group=0 --numeric-owner \
        --mtime="@$epoch" --format=gnu -cf - "$tree" | gzip -9n > "$out/archive-kit_$upstream.orig.tar.gz"
fi

# The build's output goes to OUT_DIR/build.log; its end is shown on a failure.
if ! (cd "$out/$tree" && dpkg-buildpackage -us -uc "$@") >"$out/build.log" 2>&1; then
    tail -n 40 "$out/build.log" >&2
    echo "build-deb: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
    exit 1
fi
# What was made: the .debs, and the source package when one was asked for.
for made in "$out"/*.deb "$out"/*.dsc; do
    [ ! -e "$made" ] || printf '%s\n' "$made"
done

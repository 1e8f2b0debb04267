#!/usr/bin/env bash
# Builds the kit's binary packages a second time, in another directory, at
# another time, with another time zone and umask, and checks that every
# .deb is byte for byte the one of the first build (SOURCE_DATE_EPOCH comes
# from debian/changelog either way). On a difference diffoscope, when it is
# installed, shows what differs.
#
#   packaging/check-reproducible.sh FIRST_DIR SECOND_DIR
#
# FIRST_DIR holds the packages of an earlier packaging/build-deb.sh run;
# SECOND_DIR is made (anything in it is replaced).
set -euo pipefail

kit=$(cd "$(dirname "$0")/.." && pwd)
[ "$#" -eq 2 ] || { echo "usage: $0 FIRST_DIR SECOND_DIR" >&2; exit 2; }
first=$(cd "$1" && pwd)
mkdir -p "$2"
second=$(cd "$2" && pwd)
[ "$first" != "$second" ] || { echo "check-reproducible: the two builds need two directories" >&2; exit 2; }

fail() { echo "check-reproducible: FAIL: $*" >&2; exit 1; }

debs=("$first"/*.deb)
[ -f "${debs[0]}" ] || fail "no .deb in $first"
(umask 0002 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 "$kit/packaging/build-deb.sh" "$second" -b >/dev/null) ||
    fail "the second build in $second"

status=0
for deb in "${debs[@]}"; do
    name=$(basename "$deb")
    if [ ! -f "$second/$name" ]; then
        echo "check-reproducible: the second build made no $name" >&2
        status=1
    elif cmp -s "$deb" "$second/$name"; then
        echo "check-reproducible: ok: $name is byte for byte the same ($(sha256sum < "$deb" | cut -c1-16))"
    else
        echo "check-reproducible: $name differs between $first and $second" >&2
        if command -v diffoscope >/dev/null; then
            diffoscope --text - "$deb" "$second/$name" | head -n 300 >&2 || true
        else
            echo "check-reproducible: (diffoscope is not installed to show how)" >&2
        fi
        status=1
    fi
done
[ "$status" -eq 0 ] || fail "the packages are not reproducible"

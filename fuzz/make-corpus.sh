#!/usr/bin/env bash
# Rebuilds the seed corpus in fuzz/corpus from archives made by real tools:
# Info-ZIP zip (plain, with archive and file comments, stored, data
# descriptors, ZIP64, a stub in front with and without adjusted offsets),
# 7-Zip, a ZIP stored inside a ZIP with deferred sizes, truncations, trailing
# bytes, and an end record alone. The seeds are small on purpose: libFuzzer
# mutates small inputs best.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$here/corpus"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

export TZ=UTC
printf 'alpha line\nalpha line\nalpha line\n' > a.txt
printf 'beta\n' > b.txt
: > empty.dat
touch -d '2020-01-02 03:04:05' a.txt b.txt empty.dat

rm -rf "$out"
mkdir -p "$out"
zip -q -X plain.zip a.txt b.txt
cp plain.zip "$out/plain.zip"
zip -q -X -0 "$out/stored.zip" a.txt b.txt empty.dat
cp plain.zip commented.zip
printf 'An archive comment to strip' | zip -q -z commented.zip
cp commented.zip "$out/commented.zip"
printf 'first file\nsecond file\n' | zip -q -X -c "$out/file-comments.zip" a.txt b.txt
zip -q -X -fd "$out/descriptor.zip" a.txt b.txt
zip -q -X -fz "$out/zip64.zip" a.txt
printf 'streamed\n' | zip -q -X > "$out/streamed.zip"
7z a -tzip -bso0 -bsp0 "$out/7z.zip" a.txt b.txt >/dev/null
7z a -tzip -mx=0 -bso0 -bsp0 "$out/7z-stored.zip" a.txt empty.dat >/dev/null

# A stub in front: offsets left as they were, and adjusted by zip -A.
head -c 64 /bin/true > stub
cat stub plain.zip > "$out/stub.zip"
cat stub plain.zip > adjusted.zip
zip -q -A adjusted.zip
cp adjusted.zip "$out/stub-adjusted.zip"

# An archive stored inside another one whose sizes follow its data.
zip -q -X -0 -fd "$out/nested.zip" commented.zip

# Truncations: inside an entry's data, inside the central directory, inside
# the end record; and bytes after the end record.
size=$(stat -c %s commented.zip)
head -c 40 commented.zip > "$out/cut-in-data.zip"
head -c $((size - 60)) commented.zip > "$out/cut-in-central.zip"
head -c $((size - 40)) commented.zip > "$out/cut-in-end.zip"
{ cat plain.zip; printf 'trailing bytes'; } > "$out/trailing.zip"

# An empty archive: the end record alone.
printf 'PK\005\006\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000' > "$out/end-only.zip"

du -sb "$out"

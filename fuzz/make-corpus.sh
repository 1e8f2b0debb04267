#!/usr/bin/env bash
# Rebuilds the seed corpus in fuzz/corpus from archives made by real tools:
# Info-ZIP zip (plain, with archive and file comments, stored, data
# descriptors, ZIP64 (also with comments), Python's data descriptors and
# ZIP64 records, a stub in front with and without adjusted offsets),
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
# The same with comments given in the same command, so that the entries keep
# their descriptors and ZIP64 fields; Python's force_zip64 with a comment;
# and ZIP64 end records made by hand.
printf 'a comment' | zip -q -X -fd -z "$out/descriptor-commented.zip" a.txt b.txt
printf 'a comment' | zip -q -X -fz -z "$out/zip64-commented.zip" a.txt
printf 'a comment' | zip -q -X -z - a.txt > "$out/streamed-commented.zip"
python3 - "$out" <<'PY'
import struct, sys, zipfile, zlib
out = sys.argv[1]
with zipfile.ZipFile(out + '/python-force64.zip', 'w') as z:
    with z.open('a.txt', 'w', force_zip64=True) as f:
        f.write(b'alpha line\n' * 3)
    z.comment = b'a comment'
# A ZIP64 end record and its locator before the end record, its fields
# marked, one stored entry: the layout an archive of many entries has.
data = b'zip64 records\n'
crc = zlib.crc32(data)
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, 0, 0, 0, crc, len(data), len(data), 5, 0) + b'a.txt' + data
central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 45, 45, 0, 0, 0, 0, crc, len(data), len(data), 5, 0, 0, 0, 0, 0, 0) + b'a.txt'
zip64_at = len(local) + len(central)
zip64_end = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, 1, 1, len(central), len(local))
locator = struct.pack('<IIQI', 0x07064b50, 0, zip64_at, 1)
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 9) + b'a comment'
open(out + '/zip64-records.zip', 'wb').write(local + central + zip64_end + locator + end)
PY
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

#!/usr/bin/env bash
# Rebuilds the seed corpora of the header readers' fuzz targets from small
# archives made by the real archivers: fuzz/corpus-arc/ by arc, fuzz/corpus-arj/
# by arj, fuzz/corpus-lzh/ by jlha-utils' lha (header levels 0, 1 and 2; level
# 3, which it does not write, laid out by hand, as is fuzz/corpus-zoo/, for
# which Debian has no archiver). Each holds one or two short members, stored
# and compressed, an empty archive, and a cut inside a header.
set -euo pipefail
cd "$(dirname "$0")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf 'hello\n' > "$work/A.TXT"
for i in $(seq 1 40); do printf 'line %d of a text that compresses\n' "$i"; done > "$work/B.TXT"
head -c 200 /dev/urandom > "$work/C.BIN"

rm -rf corpus-arc corpus-arj corpus-lzh corpus-zoo
mkdir corpus-arc corpus-arj corpus-lzh corpus-zoo
(
    cd "$work"
    arc a one.arc A.TXT >/dev/null
    arc a two.arc B.TXT C.BIN >/dev/null
    arc a stored.arc C.BIN >/dev/null
    arj a one.arj A.TXT >/dev/null
    arj a two.arj B.TXT C.BIN >/dev/null
    arj a -m0 stored.arj B.TXT >/dev/null
    arj a -ggarble garbled.arj A.TXT >/dev/null
    printf '\032\000' > empty.arc
    for level in 0 1 2; do
        jlha "a${level}q" "two-h${level}.lzh" B.TXT C.BIN >/dev/null
        jlha "a${level}zq" "stored-h${level}.lzh" A.TXT >/dev/null
    done
    python3 - <<'PY'
import struct
def crc16(data):
    crc = 0
    for ch in data:
        crc ^= ch
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc
# LZH level 3: one stored member, a file-name and a Unix mode extended header.
data = open("A.TXT", "rb").read()
chain = b"\x01A.TXT" + struct.pack("<I", 7) + b"\x50" + struct.pack("<HI", 0o100644, 0)
basic = (struct.pack("<H", 4) + b"-lh0-" + struct.pack("<III", len(data), len(data), 0) + b"\x20\x03" +
         struct.pack("<H", crc16(data)) + b"U" + struct.pack("<II", 32 + len(chain), 4 + 1 + 5))
open("level3.lzh", "wb").write(basic + chain + data + b"\0")
# ZOO: two stored members in type 2 entries, a long name, the end entry.
members = [(b"A.TXT", open("A.TXT", "rb").read()), (b"a longer name.text", open("B.TXT", "rb").read())]
z = b"ZOO 2.10 Archive.\x1a".ljust(20, b"\0") + struct.pack("<IIiBBBIHB", 0xFDC4A7DC, 42, -42, 2, 0, 1, 0, 0, 0)
for name, body in members:
    long_name = name + b"\0" if len(name) > 12 else b""
    var = bytes([len(long_name), 0]) + long_name
    entry_len = 56 + len(var)
    at = len(z)
    z += (struct.pack("<IBBIIHHHIIBBBBIH", 0xFDC4A7DC, 2, 0, at + entry_len + len(body), at + entry_len, 0x2A21, 0,
                      crc16(body), len(body), len(body), 2, 1, 0, 0, 0, 0) +
          name[:12].ljust(13, b"\0") + struct.pack("<HBH", len(var), 0x7F, 0) + var + body)
end = bytearray(56)
end[0:4] = struct.pack("<I", 0xFDC4A7DC)
end[4] = 2
open("two.zoo", "wb").write(z + bytes(end))
PY
)
cp "$work"/one.arc "$work"/two.arc "$work"/stored.arc "$work"/empty.arc corpus-arc/
head -c 20 "$work/two.arc" > corpus-arc/cut-in-header.arc
cp "$work"/one.arj "$work"/two.arj "$work"/stored.arj "$work"/garbled.arj corpus-arj/
head -c 50 "$work/two.arj" > corpus-arj/cut-in-header.arj
cp "$work"/two-h?.lzh "$work"/stored-h?.lzh "$work"/level3.lzh corpus-lzh/
head -c 30 "$work/two-h2.lzh" > corpus-lzh/cut-in-header.lzh
# A self-extractor: a DOS executable's header saying 768 bytes, then the archive at 1024.
{ printf 'MZ\000\001\002\000'; head -c 1018 /dev/zero; cat "$work/two-h1.lzh"; } > corpus-lzh/sfx-h1.lzh
cp "$work"/two.zoo corpus-zoo/
head -c 60 "$work/two.zoo" > corpus-zoo/cut-in-entry.zoo
ls -l corpus-arc corpus-arj corpus-lzh corpus-zoo

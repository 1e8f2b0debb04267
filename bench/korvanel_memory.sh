#!/usr/bin/env bash
# Peak memory of korvanel (`/usr/bin/time`) on an archive of 20 KB and on
# one of 2 GiB whose members are holes in a sparse file: the data is
# copied in the kernel, so what korvanel holds does not grow with the size;
# on 48 small archives in one run, whose batches start threads; and on a
# directory of NAMES (100,000) archives, under 8.3 names and under long
# names that it sees through aliases, on a fresh loop-mounted ext4 image
# (korvanel_images.sh; root): what it holds of each name is the listing of
# the directory, which it reads once, and where each match lies in it.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/korvanel_images.sh"
need_tools zip unzip python3 findmnt mkfs.ext4 losetup mount umount
[ -x /usr/bin/time ] || { echo "missing: /usr/bin/time (package time)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root to mount the ext4 image" >&2; exit 2; }
need_build
make_scratch
cd "$SCRATCH"
MEMORY_RUNS=${MEMORY_RUNS:-5}
NAMES=${NAMES:-100000}

head -c 20000 /dev/urandom >DATA.BIN
printf 'A comment.\n' | zip -q -0 -z SMALL.ZIP DATA.BIN
rm DATA.BIN

# 8 stored members of 256 MiB of zeros, written as holes, and a comment.
python3 - HUGE.ZIP <<'PY'
import struct, sys, zlib
MEMBERS, SIZE = 8, 256 << 20
zeros = bytes(1 << 20)
crc = 0
for _ in range(SIZE // len(zeros)):
    crc = zlib.crc32(zeros, crc)
DOS_DATE_1980 = (0 << 9) | (1 << 5) | 1
with open(sys.argv[1], "wb") as f:
    offsets = []
    for i in range(MEMBERS):
        name = b"ZERO%d.DAT" % i
        offsets.append((name, f.tell()))
        f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0, DOS_DATE_1980, crc, SIZE, SIZE, len(name), 0) + name)
        f.seek(SIZE, 1)
    central = f.tell()
    for name, offset in offsets:
        f.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 10, 0, 0, 0, DOS_DATE_1980, crc, SIZE, SIZE,
                            len(name), 0, 0, 0, 0, 0, offset) + name)
    size = f.tell() - central
    comment = b"A comment."
    f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, MEMBERS, MEMBERS, size, central, len(comment)) + comment)
PY
unzip -tq HUGE.ZIP >/dev/null
apparent=$(stat -c %s HUGE.ZIP)
allocated=$(($(stat -c %b HUGE.ZIP) * $(stat -c %B HUGE.ZIP)))

load=$(load_now)
# Peak RSS in KiB of korvanel on a fresh copy of $1, $MEMORY_RUNS times.
peaks()
{
    local out=()
    for _ in $(seq 1 "$MEMORY_RUNS"); do
        cp --sparse=always "$1" M.ZIP
        read -r kb status < <(/usr/bin/time -f '%M %x' "$KORVANEL" /B M.ZIP 2>&1 >/dev/null | tail -n 1)
        # A run counts only when it stripped the comment.
        [ "$status" = 0 ] && [ -z "$(unzip -zq M.ZIP)" ] || { echo "korvanel failed on $1" >&2; exit 1; }
        out+=("$kb")
        rm -f M.ZIP
    done
    local IFS=,
    echo "${out[*]}"
}
small=$(peaks SMALL.ZIP)
huge=$(peaks HUGE.ZIP)

# 48 copies of the small archive in one run: batches, with their flushing
# threads and the thread that releases the old archives (their stacks).
many=()
for _ in $(seq 1 "$MEMORY_RUNS"); do
    rm -rf many && mkdir many
    for i in $(seq -w 1 48); do cp SMALL.ZIP "many/S$i.ZIP"; done
    read -r kb status < <(cd many && /usr/bin/time -f '%M %x' "$KORVANEL" /B '*.ZIP' 2>&1 >/dev/null | tail -n 1)
    [ "$status" = 0 ] && [ -z "$(unzip -zq many/S48.ZIP)" ] || { echo "korvanel failed on the batch" >&2; exit 1; }
    many+=("$kb")
done
rm -rf many
many=$(IFS=,; echo "${many[*]}" | sed 's/,/, /g')

# NAMES archives of one member in a directory of their own, written by
# python's zipfile: $1 the directory, $2 "short" (A0000001.ZIP, ...) or
# "long" (archive number 000001.zip, ...), $3 the comment (none: nothing
# to strip, each archive walked and left alone).
many_archives()
{
    python3 - "$1" "$2" "$3" "$NAMES" <<'PY'
import io, os, sys, zipfile
out, kind, comment, count = sys.argv[1], sys.argv[2], sys.argv[3].encode(), int(sys.argv[4])
b = io.BytesIO()
with zipfile.ZipFile(b, "w", zipfile.ZIP_STORED) as z:
    z.writestr("A.TXT", "a member\n")
    z.comment = comment
data = b.getvalue()
os.makedirs(out)
name = "A%07d.ZIP" if kind == "short" else "archive number %06d.zip"
for i in range(1, count + 1):
    with open(os.path.join(out, name % i), "wb") as f:
        f.write(data)
PY
}

# Peak RSS in KiB of korvanel on every archive of directory $1,
# $MEMORY_RUNS times, with the output it must give: $2 "found" lines.
names_peaks()
{
    local out=() kb status lines
    for _ in $(seq 1 "$MEMORY_RUNS"); do
        read -r kb status < <(cd "$1" && /usr/bin/time -f '%M %x' -o "$SCRATCH/time.txt" "$KORVANEL" '*.ZIP' >"$SCRATCH/out.txt"; cat "$SCRATCH/time.txt")
        lines=$(grep -c "  $2" "$SCRATCH/out.txt" || true)
        [ "$status" = 0 ] && [ "$lines" = "$NAMES" ] || { echo "korvanel failed in $1: $status, $lines lines" >&2; exit 1; }
        out+=("$kb")
    done
    local IFS=,
    echo "${out[*]}"
}

make_image ext4 4G "$SCRATCH/ext4"
many_archives ext4/short short ""
many_archives ext4/long long ""
short=$(names_peaks ext4/short "no comment found")
long=$(names_peaks ext4/long "no comment found")
rm -r ext4/short ext4/long
# Once with a comment in each archive: every one of them stripped.
many_archives ext4/strip short "A comment."
stripped=$(MEMORY_RUNS=1 names_peaks ext4/strip "striping comment")
names_limit=$((8192 + NAMES * 100 / 1024))

python3 "$BENCH_DIR/report.py" rss --section korvanel-memory-names \
    --title "Peak memory of korvanel on a directory of $NAMES archives" \
    --scratch "$SCRATCH/ext4" --load "$load" --apart \
    --row "$NAMES 8.3 names (A0000001.ZIP, ...), none with a comment::$short::$names_limit" \
    --row "$NAMES long names seen under aliases (archive number 000001.zip, ...), none with a comment::$long::$names_limit" \
    --row "$NAMES 8.3 names, each with a comment, all stripped::$stripped::$names_limit" \
    --note "The limit is 8 MiB and 100 bytes a name ($names_limit KiB). One run with a wildcard over the whole directory, on a fresh loop-mounted ext4 image: korvanel reads the directory once, into a listing that keeps every name once, one after another, with its DOS name and three indexes of the positions of the names (by name, by upper-cased name, by DOS name); its matches are positions in that listing, made into names one batch at a time."

python3 "$BENCH_DIR/report.py" rss --section korvanel-memory \
    --title "Peak memory of korvanel on a 20 KB and on a 2 GiB sparse-backed archive" \
    --scratch "$SCRATCH" --load "$load" --limit-kb 4096 \
    --row "20 KB ($(stat -c %s SMALL.ZIP) bytes)::$small" \
    --row "2 GiB sparse-backed ($apparent bytes, $((allocated / 1024)) KiB on disk)::$huge" \
    --note "The 2 GiB archive holds 8 stored members of 256 MiB of zeros written as holes; korvanel walks its headers, then copies it in the kernel (copy_file_range) into a 2 GiB copy: nothing of the data passes through korvanel's memory, so the peak is the same for both. The helper threads of a batched run have 64 KiB stacks, of which they touch a few pages." \
    --note "48 archives of 20 KB in one run (batches of 12: 4 flushing threads, 1 releasing the old archives): peaks $many KiB, against the limit of 4096 KiB; the difference from one archive is the threads' stacks and the batches' state."

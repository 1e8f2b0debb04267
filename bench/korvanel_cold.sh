#!/usr/bin/env bash
# korvanel on one archive of 1 GiB in 256 stored members with a comment,
# not in the page cache, on a loop-mounted XFS image with reflink, against
# the floor of a safe strip (korvanel_floor.c: the end record found in the
# tail, one copy_file_range, the two zero bytes, mode and dates, fdatasync,
# exchanging rename, unlink), which reads only the tail. The image sits on
# a loop device with direct I/O, and is unmounted and mounted again before
# every run: nothing of it stays cached, on the image's file system or in
# the host's, and nothing else on the machine loses its cache. Then the same
# with the archive cached. With BASE_KORVANEL set (a korvanel built from
# another revision), that one runs too. Needs root (losetup, mount) and
# xfsprogs.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_tools hyperfine zip unzip python3 findmnt mkfs.xfs mount umount losetup cc
[ "$(id -u)" = 0 ] || { echo "needs root to mount the XFS image" >&2; exit 2; }
need_build
make_scratch
cd "$SCRATCH"
MEMBERS=${MEMBERS:-256}

cc -O2 -o floor "$BENCH_DIR/korvanel_floor.c"
truncate -s 4G xfs.img
mkfs.xfs -q -m reflink=1 xfs.img
LOOP=$(losetup --direct-io=on -f --show xfs.img)
mkdir mnt
mount "$LOOP" mnt
trap 'umount -l "$SCRATCH/mnt" 2>/dev/null; losetup -d "$LOOP" 2>/dev/null; rm -rf "$SCRATCH"' EXIT

mkdir mnt/src
for i in $(seq -w 1 "$MEMBERS"); do
    head -c $((1024 * 1024 * 1024 / MEMBERS)) /dev/urandom >"mnt/src/F$i.DAT"
done
(cd mnt/src && zip -q -0 -m ../BIG.ZIP F*.DAT)
printf 'A comment that every run strips again.\n' | zip -qz mnt/BIG.ZIP
rmdir mnt/src
cp --reflink=always mnt/BIG.ZIP mnt/W.ZIP
"$KORVANEL" mnt/W.ZIP | grep -q 'striping comment'
cp --reflink=always mnt/BIG.ZIP mnt/F.ZIP
./floor mnt/F.ZIP
cmp -s mnt/W.ZIP mnt/F.ZIP || { echo "korvanel and the floor disagree" >&2; exit 1; }

fresh="rm -f $SCRATCH/mnt/W.ZIP $SCRATCH/mnt/F.ZIP $SCRATCH/mnt/B.ZIP"
for copy in W F B; do
    fresh="$fresh && cp --reflink=always $SCRATCH/mnt/BIG.ZIP $SCRATCH/mnt/$copy.ZIP"
done
fresh="$fresh && sync"
base=()
base_ratio=()
if [ -n "${BASE_KORVANEL:-}" ]; then
    base=(-n 'korvanel of BASE_KORVANEL' "$BASE_KORVANEL /B $SCRATCH/mnt/B.ZIP")
    base_ratio=(--ratio 'korvanel of BASE_KORVANEL::floor::')
fi
remount="umount $SCRATCH/mnt && mount $LOOP $SCRATCH/mnt"

load=$(load_now)
cold=()
cached=()
for r in $(seq 1 "$REPEATS"); do
    run_hyperfine "$SCRATCH/cold-$r.json" --prepare "$fresh && $remount" \
        -n korvanel "$KORVANEL /B $SCRATCH/mnt/W.ZIP" \
        -n floor "$SCRATCH/floor $SCRATCH/mnt/F.ZIP" "${base[@]}"
    cold+=(--json "$SCRATCH/cold-$r.json")
    run_hyperfine "$SCRATCH/cached-$r.json" \
        --prepare "$fresh && cat $SCRATCH/mnt/W.ZIP $SCRATCH/mnt/F.ZIP $SCRATCH/mnt/B.ZIP >/dev/null" \
        -n korvanel "$KORVANEL /B $SCRATCH/mnt/W.ZIP" \
        -n floor "$SCRATCH/floor $SCRATCH/mnt/F.ZIP" "${base[@]}"
    cached+=(--json "$SCRATCH/cached-$r.json")
done

python3 "$BENCH_DIR/report.py" hyperfine --section korvanel-cold \
    --title "korvanel on one cold 1 GiB archive of $MEMBERS members on XFS with reflink, against the floor" \
    --scratch "$SCRATCH/mnt" --load "$load" "${cold[@]}" \
    --ratio 'korvanel::floor::<=2.0' \
    "${base_ratio[@]}" \
    --note "Before every run the image is unmounted and mounted again (a loop device with direct I/O): neither the archive's data nor its file system's metadata is in any cache. korvanel walks every local header; before the walk it reads the central directory and asks the kernel to read ahead the places of the local headers (posix_fadvise WILLNEED), so that the reads of the walk do not wait one after another. The floor reads the tail alone."
python3 "$BENCH_DIR/report.py" hyperfine --section korvanel-cold-cached \
    --title "the same archive cached" \
    --scratch "$SCRATCH/mnt" --load "$load" "${cached[@]}" \
    --ratio 'korvanel::floor::<=1.1'

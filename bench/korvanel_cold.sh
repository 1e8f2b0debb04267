#!/usr/bin/env bash
# korvanel on one archive of 1 GiB in 256 stored members with a comment,
# not in the page cache, on a loop-mounted XFS image with reflink, against
# the floor of a safe strip (korvanel_floor.c: the end record found in the
# tail, one copy_file_range, the two zero bytes, mode and dates, fdatasync,
# exchanging rename, unlink), which reads only the tail. The image
# (korvanel_images.sh) sits on a loop device with direct I/O, and is
# unmounted and mounted again before every run: nothing of it stays cached,
# on the image's file system or in the host's, and nothing else on the
# machine loses its cache. Then the same with the archive cached. With
# BASE_KORVANEL set (a korvanel built from another revision), that one runs
# too. The contenders run in alternation (run_alternating in lib.sh). Needs
# root (losetup, mount) and xfsprogs.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/korvanel_images.sh"
need_tools hyperfine zip unzip python3 findmnt mkfs.xfs mount umount losetup cc
[ "$(id -u)" = 0 ] || { echo "needs root to mount the XFS image" >&2; exit 2; }
need_build
make_scratch
cd "$SCRATCH"
MEMBERS=${MEMBERS:-256}

cc -O2 -o floor "$BENCH_DIR/korvanel_floor.c"
make_image xfs 4G "$SCRATCH/mnt"
LOOP=$IMAGE_LOOP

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

# The preparation of a run on $1: a fresh clone of BIG.ZIP, nothing dirty,
# then $2 (the image mounted again, or the copy read into the cache).
fresh()
{
    echo "rm -f $SCRATCH/mnt/$1 && cp --reflink=always $SCRATCH/mnt/BIG.ZIP $SCRATCH/mnt/$1 && sync && $2"
}
remount="umount $SCRATCH/mnt && mount $LOOP $SCRATCH/mnt"
base_ratio=()
[ -n "${BASE_KORVANEL:-}" ] && base_ratio=(--ratio 'korvanel of BASE_KORVANEL::floor::')
# Every contender of one case: name, preparation and command, for
# run_alternating; $1 what follows each fresh copy.
contenders()
{
    local then=$1
    CONTENDERS=(korvanel "$(fresh W.ZIP "${then//FILE/W.ZIP}")" "$KORVANEL /B $SCRATCH/mnt/W.ZIP"
                floor "$(fresh F.ZIP "${then//FILE/F.ZIP}")" "$SCRATCH/floor $SCRATCH/mnt/F.ZIP")
    if [ -n "${BASE_KORVANEL:-}" ]; then
        CONTENDERS+=('korvanel of BASE_KORVANEL' "$(fresh B.ZIP "${then//FILE/B.ZIP}")" "$BASE_KORVANEL /B $SCRATCH/mnt/B.ZIP")
    fi
}

load=$(load_now)
cold=()
cached=()
for r in $(seq 1 "$REPEATS"); do
    contenders "$remount"
    run_alternating "$SCRATCH/cold-$r.json" "${CONTENDERS[@]}"
    cold+=(--json "$SCRATCH/cold-$r.json")
    contenders "cat $SCRATCH/mnt/FILE >/dev/null"
    run_alternating "$SCRATCH/cached-$r.json" "${CONTENDERS[@]}"
    cached+=(--json "$SCRATCH/cached-$r.json")
done

python3 "$BENCH_DIR/report.py" hyperfine --section korvanel-cold \
    --title "korvanel on one cold 1 GiB archive of $MEMBERS members on XFS with reflink, against the floor" \
    --scratch "$SCRATCH/mnt" --load "$load" "${cold[@]}" \
    --ratio 'korvanel::floor::<=1.8' \
    "${base_ratio[@]}" \
    --note "The contenders are timed in alternation (one run each per hyperfine call, the order turned by one from call to call, each run after a fresh clone of its own). Before every run the image is unmounted and mounted again (a loop device with direct I/O): neither the archive's data nor its file system's metadata is in any cache. korvanel walks every local header, each page of the archive read once; before the walk it reads the central directory, asks the kernel to read ahead the places of the local headers (posix_fadvise WILLNEED, from a helper thread), and makes, dates and flushes the copy while the device reads them, so that the reads of the walk wait neither one after another nor for the copy. The floor reads the tail alone."
python3 "$BENCH_DIR/report.py" hyperfine --section korvanel-cold-cached \
    --title "the same archive cached" \
    --scratch "$SCRATCH/mnt" --load "$load" "${cached[@]}" \
    --ratio 'korvanel::floor::<=1.1' \
    "${base_ratio[@]}" \
    --note "The same contenders in alternation, each copy read into the page cache after it is made."

#!/usr/bin/env bash
# korvanel on one archive of 1 GiB with a comment on a loop-mounted XFS
# image with reflink, against `cp --reflink=always` of it followed by
# `sync FILE`: korvanel's kernel copy becomes a clone there, so stripping
# costs about what cloning does. Needs root (mount) and xfsprogs.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_tools hyperfine zip unzip python3 findmnt mkfs.xfs mount umount
[ "$(id -u)" = 0 ] || { echo "needs root to mount the XFS image" >&2; exit 2; }
need_build
make_scratch
cd "$SCRATCH"

truncate -s 8G xfs.img
mkfs.xfs -q -m reflink=1 xfs.img
mkdir mnt
mount -o loop xfs.img mnt
trap 'umount -l "$SCRATCH/mnt" 2>/dev/null; rm -rf "$SCRATCH"' EXIT
cd mnt

mkdir src
for i in $(seq -w 1 64); do
    head -c $((16 * 1024 * 1024)) /dev/urandom >"src/F$i.DAT"
done
(cd src && zip -q -0 -m ../BIG.ZIP F*.DAT)
printf 'A comment that every run strips again.\n' | zip -qz BIG.ZIP
rm -rf src
cp --reflink=always BIG.ZIP W.ZIP
"$KORVANEL" W.ZIP | grep -q 'striping comment'
[ -z "$(unzip -zq W.ZIP)" ]

load=$(load_now)
jsons=()
for r in $(seq 1 "$REPEATS"); do
    run_hyperfine "$SCRATCH/xfs-$r.json" \
        --prepare 'rm -f W.ZIP C.ZIP && cp --reflink=never BIG.ZIP W.ZIP && cp --reflink=never BIG.ZIP C.ZIP && sync' \
        -n korvanel "$KORVANEL /B W.ZIP" \
        -n 'cp --reflink=always + sync' 'cp --reflink=always C.ZIP D.ZIP && sync D.ZIP && rm D.ZIP'
    jsons+=(--json "$SCRATCH/xfs-$r.json")
done
cd "$SCRATCH"

python3 "$BENCH_DIR/report.py" hyperfine --section korvanel-xfs \
    --title "korvanel on one 1 GiB archive on XFS with reflink (loop-mounted image)" \
    --scratch "$SCRATCH/mnt" --load "$load" "${jsons[@]}" \
    --ratio 'korvanel::cp --reflink=always + sync::<=2.0' \
    --note "korvanel's copy_file_range of the archive up to its end record is a clone of its extents on XFS; the last block is copied and patched, flushed, and renamed over the archive. The peer clones a file of the same size and flushes it; its rm is part of its command, as korvanel's release of the old archive is part of korvanel's."

#!/usr/bin/env bash
# korvanel against the floor of a safe strip (korvanel_floor.c: the end
# record found in the tail, one copy_file_range, the two zero bytes, mode
# and dates, fdatasync, exchanging rename, unlink), the archive cached: one
# archive of 200 MiB (50 stored members of 4 MiB) and one of 1 GiB (64 of
# 16 MiB) on a fresh loop-mounted ext4 image (with its journal), and the
# 1 GiB archive on a fresh loop-mounted XFS image with reflink, where the
# copy is a clone (korvanel_images.sh). Every run starts from a fresh copy
# with nothing dirty and the archive read into the page cache. Needs root
# (losetup, mount), e2fsprogs, and xfsprogs for the XFS case (`XFS=no`
# leaves it out).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/korvanel_images.sh"
need_tools hyperfine zip unzip python3 findmnt cc cmp mkfs.ext4 losetup mount umount
[ "$(id -u)" = 0 ] || { echo "needs root to mount the file-system images" >&2; exit 2; }
need_build
make_scratch
cd "$SCRATCH"
XFS=${XFS:-yes}
if [ "$XFS" = yes ]; then need_tools mkfs.xfs; fi
cc -O2 -o floor "$BENCH_DIR/korvanel_floor.c"

# An archive of $2 stored members of $3 MiB of random bytes, with a comment,
# as $1.
make_archive()
{
    local out=$1 members=$2 mib=$3 i
    mkdir "$out.src"
    for i in $(seq -w 1 "$members"); do
        head -c $((mib * 1024 * 1024)) /dev/urandom >"$out.src/F$i.DAT"
    done
    (cd "$out.src" && zip -q -0 -m "$out" F*.DAT)
    printf 'A comment that every run strips again.\n' | zip -qz "$out"
    rmdir "$out.src"
}

# The preparation of a run on $1/$2: a fresh copy of $1/BIG.ZIP, nothing
# dirty, the copy read into the page cache.
fresh_copy()
{
    echo "rm -f $1/$2 && cp --reflink=never $1/BIG.ZIP $1/$2 && sync && cat $1/$2 >/dev/null"
}

# korvanel and the floor on $1 (a directory holding BIG.ZIP): both strip
# the comment and leave the same bytes; then, in each repeat, the two timed
# in alternation, the JSON exports named $2-N.json.
measure()
{
    local dir=$1 tag=$2 r
    cp --reflink=never "$dir/BIG.ZIP" "$dir/W.ZIP"
    "$KORVANEL" "$dir/W.ZIP" | grep -q 'striping comment'
    cp --reflink=never "$dir/BIG.ZIP" "$dir/F.ZIP"
    ./floor "$dir/F.ZIP"
    cmp -s "$dir/W.ZIP" "$dir/F.ZIP" || { echo "korvanel and the floor disagree on $dir" >&2; exit 1; }
    [ -z "$(unzip -zq "$dir/W.ZIP")" ] || { echo "comment left in $dir/W.ZIP" >&2; exit 1; }
    for r in $(seq 1 "$REPEATS"); do
        run_alternating "$SCRATCH/$tag-$r.json" \
            korvanel "$(fresh_copy "$dir" W.ZIP)" "$KORVANEL /B $dir/W.ZIP" \
            floor "$(fresh_copy "$dir" F.ZIP)" "$SCRATCH/floor $dir/F.ZIP"
    done
    rm -f "$dir/W.ZIP" "$dir/F.ZIP"
}

report()
{
    local tag=$1 title=$2 scratch=$3 r jsons=()
    for r in $(seq 1 "$REPEATS"); do jsons+=(--json "$SCRATCH/$tag-$r.json"); done
    python3 "$BENCH_DIR/report.py" hyperfine --section "korvanel-floor-$tag" --title "$title" \
        --scratch "$scratch" --load "$load" "${jsons[@]}" --ratio 'korvanel::floor::<=1.1' \
        --note "korvanel and the floor are timed in alternation (one run each per hyperfine call, the first of the two swapped from one call to the next, a fresh copy of the archive made and read before every run, for that run alone), as the page cache and the machine's load drift between two blocks of runs."
}

load=$(load_now)
make_image ext4 5G "$SCRATCH/ext4"
mkdir ext4/small ext4/large
make_archive "$SCRATCH/ext4/small/BIG.ZIP" 50 4
measure "$SCRATCH/ext4/small" 200m
rm -r ext4/small
report 200m "korvanel against the floor, one cached 200 MiB archive of 50 members (loop-mounted ext4 image)" "$SCRATCH/ext4"
make_archive "$SCRATCH/ext4/large/BIG.ZIP" 64 16
measure "$SCRATCH/ext4/large" 1g
report 1g "korvanel against the floor, one cached 1 GiB archive of 64 members (loop-mounted ext4 image)" "$SCRATCH/ext4"

if [ "$XFS" = yes ]; then
    make_image xfs 4G "$SCRATCH/mnt"
    mv ext4/large/BIG.ZIP mnt/BIG.ZIP
    measure "$SCRATCH/mnt" 1g-xfs
    report 1g-xfs "korvanel against the floor, the same 1 GiB archive cached on XFS with reflink (loop-mounted image)" "$SCRATCH/mnt"
fi

# Sourced by korvanel's benchmarks after lib.sh: a fresh file-system image
# for a run's figures of record. The machine's own disk is a shared one
# whose file system (ext4 without a journal, mounted with discard) makes a
# file's release and creation cost what they cost nowhere else, so the
# archives live on an image made here: a file in the scratch directory on a
# loop device with direct I/O (neither the host's cache of the image nor its
# write-back stands between the file system and the disk), made anew and
# mounted, unmounted and freed again however the script ends.
# shellcheck shell=bash

IMAGE_MOUNTS=()
IMAGE_LOOPS=()

release_images()
{
    local m l
    for m in "${IMAGE_MOUNTS[@]}"; do umount -l "$m" 2>/dev/null || true; done
    for l in "${IMAGE_LOOPS[@]}"; do losetup -d "$l" 2>/dev/null || true; done
    rm -rf "$SCRATCH"
}

# make_image FS SIZE MOUNTPOINT: an image of SIZE (truncate's units) in
# $SCRATCH made FS (ext4 with its journal, as mke2fs makes it by default; xfs
# with reflink), mounted at MOUNTPOINT. Leaves its loop device in IMAGE_LOOP.
make_image()
{
    local fs=$1 size=$2 mnt=$3 image
    image=$SCRATCH/$(basename "$mnt").img
    truncate -s "$size" "$image"
    case $fs in
    ext4) mkfs.ext4 -q -F "$image" ;;
    xfs) mkfs.xfs -q -m reflink=1 "$image" ;;
    *) echo "make_image: no such file system: $fs" >&2; exit 2 ;;
    esac
    IMAGE_LOOP=$(losetup --direct-io=on -f --show "$image")
    IMAGE_LOOPS+=("$IMAGE_LOOP")
    mkdir -p "$mnt"
    mount "$IMAGE_LOOP" "$mnt"
    IMAGE_MOUNTS+=("$mnt")
    trap release_images EXIT
}

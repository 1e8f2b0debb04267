#!/usr/bin/env bash
# korvanel on one archive of 200 MiB (50 stored entries of 4 MiB) with a
# comment, against cp --reflink=never of the same file (the floor for any copy) and
# `zip -z A.ZIP </dev/null` (a user's usual choice): as they are, and at
# korvanel's durability, each peer followed by `sync FILE` of its result.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_tools hyperfine zip unzip python3 findmnt
need_build
make_scratch
cd "$SCRATCH"

mkdir src
for i in $(seq -w 1 50); do
    head -c $((4 * 1024 * 1024)) /dev/urandom >"src/F$i.DAT"
done
(cd src && zip -q -0 ../BIG.ZIP F*.DAT)
printf 'A comment that every run strips again.\n' | zip -qz BIG.ZIP
rm -r src

# The fixture is what the benchmark says it is: korvanel strips its comment.
cp BIG.ZIP W.ZIP
"$KORVANEL" W.ZIP | grep -q 'striping comment'
unzip -zq BIG.ZIP | grep -q 'A comment'
[ -z "$(unzip -zq W.ZIP)" ]

# Every run starts from the archive with its comment and nothing dirty; cp
# writes over an existing C.ZIP, as the other two replace theirs.
load=$(load_now)
jsons=()
for r in $(seq 1 "$REPEATS"); do
    run_hyperfine "large-$r.json" \
        --prepare 'cp BIG.ZIP W.ZIP && cp BIG.ZIP C.ZIP && sync' \
        -n korvanel "$KORVANEL /B W.ZIP" \
        -n 'zip -z' 'zip -qz W.ZIP </dev/null' \
        -n cp 'cp --reflink=never W.ZIP C.ZIP' \
        -n 'zip -z + sync' 'zip -qz W.ZIP </dev/null && sync W.ZIP' \
        -n 'cp + sync' 'cp --reflink=never W.ZIP C.ZIP && sync C.ZIP'
    jsons+=(--json "large-$r.json")
done

python3 "$BENCH_DIR/report.py" hyperfine --section korvanel-large \
    --title "korvanel on one 200 MiB archive (50 stored entries of 4 MiB, with a comment)" \
    --scratch "$SCRATCH" --load "$load" "${jsons[@]}" \
    --ratio 'korvanel::zip -z + sync::<=0.6' \
    --ratio 'korvanel::cp + sync::<=1.0' \
    --ratio 'korvanel::zip -z::' \
    --ratio 'korvanel::cp::' \
    --note "korvanel flushes its copy (fdatasync) before its rename; the peers do not, so the targets are set at the same durability, each peer followed by \`sync FILE\`."

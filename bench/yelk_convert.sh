#!/usr/bin/env bash
# yelk converting 50 ARC archives (made with `arc a`) to ZIP, against a
# bare shell loop of `nomarch -U`, `zip -jqMM` and `rm` over copies of the
# same archives (unpack, pack, remove the members and the old archive: the
# least that leaves the same result) and against atool's `arepack` called
# once per archive. yelk as it was before it proved the old archive's
# members (built here from the revision before converter/member_proof.cpp
# came, or BASE_REV) runs beside it: the two give that proof's cost. And
# yelk with its flushes made no-ops (an LD_PRELOAD of an fsync that returns
# at once) gives the cost of flushing each new archive and the directory
# before the old archive's delete.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_tools hyperfine arc nomarch zip unzip arepack setsid python3 findmnt git cmake cc
need_build
make_scratch
cd "$SCRATCH"

BASE_REV=${BASE_REV:-$(git -C "$SOURCE_DIR" log --diff-filter=A --format=%H -- converter/member_proof.cpp | tail -n 1)^}
mkdir base-src
git -C "$SOURCE_DIR" archive "$BASE_REV" | tar -x -C base-src
cmake -S base-src -B base-build -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build base-build --target yelk -j 8 >/dev/null
BASE_YELK=$SCRATCH/base-build/converter/yelk
printf 'int fsync(int fd) { (void)fd; return 0; }\n' >nosync.c
cc -shared -fPIC -O2 -o nosync.so nosync.c

# 50 archives of six members each: four texts made of the words of a
# licence, two binaries of which a third is random.
python3 - <<'PY'
import os, random
random.seed(50)
words = open("/usr/share/common-licenses/GPL-3").read().split()
for i in range(1, 51):
    d = "src/A%02d" % i
    os.makedirs(d)
    for j in range(6):
        n = random.randint(4000, 60000)
        if j < 4:
            text = " ".join(random.choice(words) for _ in range(n // 5))[:n]
            open("%s/TEXT%d.TXT" % (d, j), "w").write(text)
        else:
            data = bytes(random.getrandbits(8) if k % 3 == 0 else k % 7 for k in range(n))
            open("%s/DATA%d.BIN" % (d, j), "wb").write(data)
PY
mkdir orig
for d in src/A*; do
    (cd "$d" && arc a "../../orig/${d#src/}.ARC" *.TXT *.BIN >/dev/null)
done
rm -r src

mkdir zip
printf 'ZIPzip -jqMM\r\nARCnomarch -U\r\n' >zip/YELK.CFG

# yelk's screen is the terminal; setsid leaves it none, so it writes to
# standard error, which goes where the archivers' output goes.
yelk_in() { echo "cd w && YELK=$SCRATCH/$1 COMSPEC=$COMSPEC_PROGRAM ${3:-} setsid -w ${2:-$YELK_PROGRAM} </dev/null >/dev/null 2>&1"; }
LOOP='cd w && mkdir D && cd D && for f in ../*.ARC; do nomarch -U "$f" >/dev/null && zip -jqMM "${f%.ARC}.ZIP" * && rm -- * "$f"; done && cd .. && rmdir D'
AREPACK='cd w && for f in *.ARC; do arepack -q "$f" "${f%.ARC}.ZIP" >/dev/null; done'

# Each contender converts all 50, and its ZIP archives test whole.
check()
{
    local what=$1 ext=$2 arcs_left=$3
    rm -rf w && cp -a orig w
    sh -c "$4"
    [ "$(find w -maxdepth 1 -name "*.$ext" | wc -l)" = 50 ] || { echo "$what: not 50 .$ext" >&2; exit 1; }
    [ "$(find w -maxdepth 1 -name '*.ARC' | wc -l)" = "$arcs_left" ] || { echo "$what: .ARC left" >&2; exit 1; }
    for z in w/*."$ext"; do unzip -tqq "$z" || { echo "$what: $z does not test" >&2; exit 1; }; done
}
check yelk ZIP 0 "$(yelk_in zip)"
check 'yelk before the member proof' ZIP 0 "$(yelk_in zip "$BASE_YELK")"
check loop ZIP 0 "$LOOP"
check arepack ZIP 50 "$AREPACK"

load=$(load_now)
jsons=()
for r in $(seq 1 "$REPEATS"); do
    run_hyperfine "yelk-$r.json" \
        --prepare 'rm -rf w && cp -a orig w && sync' \
        -n yelk "$(yelk_in zip)" \
        -n 'yelk without the member proof' "$(yelk_in zip "$BASE_YELK")" \
        -n 'yelk without the flushes' "$(yelk_in zip "$YELK_PROGRAM" "LD_PRELOAD=$SCRATCH/nosync.so")" \
        -n 'nomarch + zip + rm loop' "$LOOP" \
        -n 'arepack per archive' "$AREPACK"
    jsons+=(--json "yelk-$r.json")
done

python3 "$BENCH_DIR/report.py" hyperfine --section yelk-convert \
    --title "yelk converting 50 ARC archives to ZIP" \
    --scratch "$SCRATCH" --load "$load" "${jsons[@]}" \
    --ratio 'yelk::nomarch + zip + rm loop::<=1.15' \
    --ratio 'yelk::arepack per archive::' \
    --ratio 'yelk::yelk without the member proof::<=1.10::cost' \
    --ratio 'yelk::yelk without the flushes::::cost' \
    --note "yelk deletes each ARC archive after its members and its ZIP are proved, and so does the loop (without a proof); arepack keeps them. The loop unpacks each archive into one scratch directory, packs from there and removes the members and the old archive with one rm; yelk copies each archive into WORK_DIR, unpacks, proves the files against the ARC archive's headers, packs, proves the ZIP, empties WORK_DIR, flushes the ZIP and the directory to the disk and deletes the old archive, running every command through comspec. The base yelk (without the member proof) also predates the flushes."

#!/usr/bin/env bash
# A tree of 32 directories of four TAR archives each, converted to ZIP by one
# yelk per directory with examples/Yelk.Cfg, fanned out with `xargs -P`: one
# at a time (-P1) against as many at a time as the machine has cores
# (-P$(nproc)). The ratio of the two is the speed-up README's recipe for
# larger collections gives on this machine.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_tools hyperfine tar zip unzip xargs setsid python3 findmnt nproc
need_build
make_scratch
cd "$SCRATCH"
DIRS=32
PER_DIR=4
CORES=$(nproc)

# Four archives of six members per directory: four texts made of the words
# of a licence, two binaries of which a third is random.
python3 - "$DIRS" "$PER_DIR" <<'PY'
import os, random, sys
dirs, per_dir = int(sys.argv[1]), int(sys.argv[2])
random.seed(32)
words = open("/usr/share/common-licenses/GPL-3").read().split()
for d in range(1, dirs + 1):
    for a in range(1, per_dir + 1):
        src = "src/D%02d/A%d" % (d, a)
        os.makedirs(src)
        for j in range(6):
            n = random.randint(4000, 60000)
            if j < 4:
                text = " ".join(random.choice(words) for _ in range(n // 5))[:n]
                open("%s/TEXT%d.TXT" % (src, j), "w").write(text)
            else:
                data = bytes(random.getrandbits(8) if k % 3 == 0 else k % 7 for k in range(n))
                open("%s/DATA%d.BIN" % (src, j), "wb").write(data)
PY
for d in src/D*; do
    mkdir -p "orig/${d#src/}"
    for a in "$d"/A*; do
        tar cf "orig/${d#src/}/${a##*/}.TAR" -C "$a" .
    done
done
rm -r src

# One yelk per directory, without a terminal (its report goes to standard
# error, here nowhere); xargs fails when one of them does.
fan_out() {
    echo "cd w && find . -mindepth 1 -maxdepth 1 -type d -print0 | xargs -0 -n 1 -P $1 sh -c 'cd \"\$1\" && YELK=$SOURCE_DIR/examples COMSPEC=$COMSPEC_PROGRAM setsid -w $YELK_PROGRAM </dev/null >/dev/null 2>&1' sh"
}

# Both convert every archive, and every ZIP tests whole.
check() {
    rm -rf w && cp -a orig w
    sh -c "$1"
    [ "$(find w -name '*.ZIP' | wc -l)" = $((DIRS * PER_DIR)) ] || { echo "-P$2: not every archive converted" >&2; exit 1; }
    [ -z "$(find w -name '*.TAR')" ] || { echo "-P$2: TAR archives left" >&2; exit 1; }
    for z in w/*/*.ZIP; do unzip -tqq "$z" || { echo "-P$2: $z does not test" >&2; exit 1; }; done
}
check "$(fan_out 1)" 1
check "$(fan_out "$CORES")" "$CORES"

load=$(load_now)
jsons=()
for r in $(seq 1 "$REPEATS"); do
    run_hyperfine "fanout-$r.json" \
        --prepare 'rm -rf w && cp -a orig w && sync' \
        -n "xargs -P1" "$(fan_out 1)" \
        -n "xargs -P$CORES" "$(fan_out "$CORES")"
    jsons+=(--json "fanout-$r.json")
done

python3 "$BENCH_DIR/report.py" hyperfine --section yelk-fanout \
    --title "yelk per directory over $DIRS directories of $PER_DIR TAR archives, xargs -P1 against -P$CORES" \
    --scratch "$SCRATCH" --load "$load" "${jsons[@]}" \
    --ratio "xargs -P$CORES::xargs -P1::" \
    --note "$CORES cores (nproc). The speed-up is the inverse of the ratio: one yelk per directory, $DIRS directories, $((DIRS * PER_DIR)) conversions in all, each through comspec with examples/Yelk.Cfg (tar to unpack, zip -jqMM to pack, the ZIP proof before each TAR is deleted)."

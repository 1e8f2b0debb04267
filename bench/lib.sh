# Shared by the benchmark scripts: where the programs are, the scratch
# directory, the run counts, and the record of the machine.
# shellcheck shell=bash

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$BENCH_DIR/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build/default}
KORVANEL=$BUILD_DIR/stripper/korvanel
YELK_PROGRAM=$BUILD_DIR/converter/yelk
COMSPEC_PROGRAM=$BUILD_DIR/interpreter/comspec
RESULTS=${RESULTS:-$BENCH_DIR/RESULTS.md}

# Ten timed runs after two warm-ups, twice over: the machine may be shared,
# and a figure that the second repeat does not confirm is no figure.
RUNS=${RUNS:-10}
WARMUP=${WARMUP:-2}
REPEATS=${REPEATS:-2}

# Stop unless every tool named is on PATH.
need_tools()
{
    local missing=()
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "missing: ${missing[*]} (see bench/README.md)" >&2
        exit 2
    fi
}

# The default preset's programs, built (or brought up to date) here.
need_build()
{
    if [ ! -d "$BUILD_DIR" ]; then
        (cd "$SOURCE_DIR" && cmake --preset default >/dev/null)
    fi
    (cd "$SOURCE_DIR" && cmake --build --preset default >/dev/null)
    for program in "$KORVANEL" "$YELK_PROGRAM" "$COMSPEC_PROGRAM"; do
        [ -x "$program" ] || { echo "not built: $program" >&2; exit 2; }
    done
}

# A scratch directory under /tmp (or $BENCH_TMP), removed on every way out.
make_scratch()
{
    SCRATCH=$(mktemp -d "${BENCH_TMP:-/tmp}/kitbench.XXXXXX")
    trap 'rm -rf "$SCRATCH"' EXIT
    trap 'exit 130' INT TERM
}

# The load average before the timed runs, for the record.
load_now()
{
    cut -d' ' -f1-3 /proc/loadavg
}

# One hyperfine run with every peer; the export goes to $1, the rest are
# hyperfine's arguments.
run_hyperfine()
{
    local json=$1
    shift
    hyperfine --style basic --warmup "$WARMUP" --runs "$RUNS" --export-json "$json" "$@"
}

# Commands timed in alternation, as one machine's drift (its page cache,
# its other load) would favour whichever runs later in a block: `rounds`
# hyperfine runs of one timed run each (after `warmup` untimed rounds), each
# round's order turned by one from the last (with two commands, the first
# first in odd rounds and second in even ones), each run after its own
# --prepare command (so that none finds what another's preparation left in
# a better or worse state); the rounds merged into one hyperfine export, $1.
#   run_alternating JSON NAME_1 PREPARE_1 COMMAND_1 NAME_2 PREPARE_2 COMMAND_2 [...]
run_alternating()
{
    local json=$1 i k n order parts=() names=() preps=() commands=()
    shift
    while [ $# -ge 3 ]; do
        names+=("$1") preps+=("$2") commands+=("$3")
        shift 3
    done
    n=${#names[@]}
    for i in $(seq 1 "$((WARMUP + RUNS))"); do
        order=()
        for k in $(seq 0 $((n - 1))); do order+=(--prepare "${preps[(i - 1 + k) % n]}"); done
        for k in $(seq 0 $((n - 1))); do order+=(-n "${names[(i - 1 + k) % n]}" "${commands[(i - 1 + k) % n]}"); done
        if [ "$i" -le "$WARMUP" ]; then
            hyperfine --style none --runs 1 "${order[@]}" >/dev/null
        else
            hyperfine --style none --runs 1 --export-json "$json.$i" "${order[@]}" >/dev/null
            parts+=("$json.$i")
        fi
    done
    python3 - "$json" "${parts[@]}" <<'PY'
import json, statistics, sys
out, parts = sys.argv[1], sys.argv[2:]
times = {}
for part in parts:
    with open(part) as f:
        for r in json.load(f)["results"]:
            times.setdefault(r["command"], []).extend(r["times"])
results = [{"command": name, "times": t, "median": statistics.median(t), "mean": statistics.mean(t),
            "stddev": statistics.stdev(t) if len(t) > 1 else 0.0, "min": min(t), "max": max(t)}
           for name, t in times.items()]
with open(out, "w") as f:
    json.dump({"results": results}, f)
PY
    rm -f "${parts[@]}"
}

# COUNT ARC archives (made with `arc a`) in directory $1, each of three small
# texts of the words of a licence: A0001.ARC, A0002.ARC, ... The texts are
# the same for a given count, whatever the machine.
make_arc_archives()
{
    local dir=$1 count=$2
    mkdir -p "$dir"
    python3 - "$dir" "$count" <<'PY'
import os, random, sys
out, count = sys.argv[1], int(sys.argv[2])
random.seed(2000)
words = open("/usr/share/common-licenses/GPL-3").read().split()
for i in range(1, count + 1):
    d = os.path.join(out, "src%04d" % i)
    os.makedirs(d)
    for j in range(3):
        n = random.randint(1000, 6000)
        open(os.path.join(d, "TEXT%d.TXT" % j), "w").write(" ".join(random.choice(words) for _ in range(n // 5))[:n])
PY
    local src
    for src in "$dir"/src*; do
        (cd "$src" && arc a "../A${src##*/src}.ARC" TEXT0.TXT TEXT1.TXT TEXT2.TXT >/dev/null) && rm -r "$src"
    done
    [ "$(find "$dir" -maxdepth 1 -name '*.ARC' | wc -l)" = "$count" ] || { echo "arc made fewer than $count archives" >&2; exit 1; }
}

# A command line that runs yelk in directory $1 with the configuration of
# directory $2, the environment words after them put before it. yelk's
# screen is the terminal; setsid leaves it none, so it writes to standard
# error, which goes where the archivers' output goes.
yelk_command()
{
    local dir=$1 cfg=$2
    shift 2
    echo "cd $dir && YELK=$cfg COMSPEC=$COMSPEC_PROGRAM $* setsid -w ${YELK_UNDER_TEST:-$YELK_PROGRAM} </dev/null >/dev/null 2>&1"
}

# The bare loop that yelk is measured against, in directory $1: each ARC
# archive unpacked by `nomarch -U` into one scratch directory, packed from
# there by `zip -jqMM`, its members and the old archive removed by one rm.
bare_loop_command()
{
    echo "cd $1 && mkdir D && cd D && for f in ../*.ARC; do nomarch -U \"\$f\" >/dev/null && zip -jqMM \"\${f%.ARC}.ZIP\" * && rm -- * \"\$f\"; done && cd .. && rmdir D"
}

# A check appended to a timed command: directory $1 holds $2 .ZIP archives,
# no .ARC archive and no other file but those that $3 (a pattern) allows.
converted_check()
{
    echo "[ \"\$(find $1 -maxdepth 1 -name '*.ZIP' | wc -l)\" = $2 ] && [ -z \"\$(find $1 -maxdepth 1 -name '*.ARC')\" ] || { echo 'not converted: $1' >&2; exit 1; }"
}

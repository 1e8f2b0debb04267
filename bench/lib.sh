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

#!/usr/bin/env bash
# Builds the fuzz preset and runs each fuzz target for a bounded time on a
# copy of its seed corpus: korvanel's rewrite, then each of yelk's header
# readers (fuzz/NAME_headers_fuzz.cpp on fuzz/corpus-NAME/). Exits non-zero
# on any finding; the input that caused it is kept under build/fuzz/findings/.
#   FUZZ_SECONDS          korvanel's rewrite (default 60)
#   HEADER_FUZZ_SECONDS   each header reader (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
header_seconds="${HEADER_FUZZ_SECONDS:-30}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

findings="$PWD/build/fuzz/findings"
mkdir -p "$findings"
# Scratch on tmpfs when there is one: the rewrite flushes every copy.
scratch_base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_base=/dev/shm
work="$(mktemp -d "$scratch_base/kit-fuzz-run-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# run_target NAME CORPUS SECONDS [libFuzzer options...]
run_target() {
    local name="$1" corpus="$2" time="$3"
    shift 3
    mkdir -p "$work/$name/corpus" "$work/$name/tmp"
    cp "$corpus"/* "$work/$name/corpus/"
    # Leaks are findings too (LeakSanitizer at the end of the run).
    local status=0
    TMPDIR="$work/$name/tmp" "build/fuzz/fuzz/$name" \
      -max_total_time="$time" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/" -print_final_stats=1 "$@" \
      "$work/$name/corpus" 2>"$work/$name/log" || status=$?
    if [ "$status" -ne 0 ]; then
        grep -E -m 3 "^$name: |ERROR: |SUMMARY: " "$work/$name/log" >&2 || true
        tail -n 40 "$work/$name/log" >&2
        echo "$name: finding (exit $status); the input is in $findings" >&2
        exit "$status"
    fi
    grep -E '^(Done|stat::)' "$work/$name/log"
    echo "$name: no finding in ${time} s"
}

# Each input of korvanel's target is rewritten in a scratch directory under TMPDIR.
run_target korvanel_fuzz fuzz/corpus "$seconds" -dict=fuzz/korvanel.dict
for source in fuzz/*_headers_fuzz.cpp; do
    name="$(basename "$source" .cpp)"
    run_target "$name" "fuzz/corpus-${name%_headers_fuzz}" "$header_seconds"
done

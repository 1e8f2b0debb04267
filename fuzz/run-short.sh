#!/usr/bin/env bash
# Builds the fuzz preset and runs korvanel's fuzz target for a bounded time
# on a copy of the seed corpus. Exits non-zero on any finding; the input that
# caused it is kept under build/fuzz/findings/.
#   FUZZ_SECONDS   total run time (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

findings="$PWD/build/fuzz/findings"
mkdir -p "$findings"
# Scratch on tmpfs when there is one: the rewrite flushes every copy.
scratch_base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_base=/dev/shm
work="$(mktemp -d "$scratch_base/korvanel-fuzz-run-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/tmp"
cp fuzz/corpus/* "$work/corpus/"

# Each input is rewritten in a scratch directory under TMPDIR; leaks are
# findings too (LeakSanitizer at the end of the run).
status=0
TMPDIR="$work/tmp" build/fuzz/fuzz/korvanel_fuzz \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -dict=fuzz/korvanel.dict -artifact_prefix="$findings/" -print_final_stats=1 \
  "$work/corpus" 2>"$work/log" || status=$?
if [ "$status" -ne 0 ]; then
  grep -E -m 3 '^korvanel_fuzz: |ERROR: |SUMMARY: ' "$work/log" >&2 || true
  tail -n 40 "$work/log" >&2
  echo "korvanel_fuzz: finding (exit $status); the input is in $findings" >&2
  exit "$status"
fi
grep -E '^(Done|stat::)' "$work/log"
echo "korvanel_fuzz: no finding in ${seconds} s"

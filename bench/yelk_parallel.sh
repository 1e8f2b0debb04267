#!/usr/bin/env bash
# yelk converting 200 small ARC archives (`COUNT`) of one directory to ZIP,
# several at once (its default, one archive per processor), against the
# bare loop of `nomarch -U`, `zip -jqMM` and `rm` run one archive after
# another, and against yelk one at a time (YELK_JOBS=1); with BASE_YELK set
# (a yelk built from another revision), that one too, one at a time. Every
# timed run is checked (as many .ZIP archives as there were ARC archives,
# none of these left); before them, each contender converts the directory
# once, its ZIP archives must test whole and bear the loop's names, and
# yelk's report at once is compared byte for byte with its report one at a
# time. BENCH_TMP=/dev/shm SECTION=yelk-parallel-tmpfs measures the same on
# tmpfs, where a flush costs nothing, in a block of its own.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_tools hyperfine arc nomarch zip unzip setsid python3 findmnt cmp
need_build
make_scratch
cd "$SCRATCH"
COUNT=${COUNT:-200}

make_arc_archives orig "$COUNT"
mkdir cfg
printf 'ZIPzip -jqMM\r\nARCnomarch -U\r\n' >cfg/YELK.CFG
w=$SCRATCH/w
prepare="rm -rf $w && cp -a $SCRATCH/orig $w && sync"
check=$(converted_check "$w" "$COUNT")

names=('bare loop' 'yelk, one at a time' 'yelk at once')
commands=("$(bare_loop_command "$w")" "$(yelk_command "$w" "$SCRATCH/cfg" YELK_JOBS=1)" "$(yelk_command "$w" "$SCRATCH/cfg")")
if [ -n "${BASE_YELK:-}" ]; then
    names+=('yelk of BASE_YELK, one at a time')
    commands+=("$(YELK_UNDER_TEST=$BASE_YELK yelk_command "$w" "$SCRATCH/cfg" YELK_JOBS=1)")
fi

want=
for i in "${!commands[@]}"; do
    sh -c "$prepare" && sh -c "${commands[$i]}" || { echo "failed: ${names[$i]}" >&2; exit 1; }
    sh -c "$check"
    for z in "$w"/*.ZIP; do unzip -tqq "$z" || { echo "$z does not test: ${names[$i]}" >&2; exit 1; }; done
    got=$(cd "$w" && ls)
    [ -z "$want" ] && want=$got
    [ "$got" = "$want" ] || { echo "not the loop's end state: ${names[$i]}" >&2; exit 1; }
done

# yelk's report (its screen, on standard error without a terminal) at once
# and one at a time.
report_of()
{
    sh -c "$prepare"
    (cd "$w" && YELK=$SCRATCH/cfg COMSPEC=$COMSPEC_PROGRAM "$@" setsid -w "$YELK_PROGRAM" </dev/null >"$SCRATCH/out" 2>&1) || true
    cat "$SCRATCH/out"
}
report_of env YELK_JOBS=1 >report-serial
report_of env >report-at-once
if cmp -s report-serial report-at-once; then
    same="yelk's report at once is the same, byte for byte, as its report one at a time ($(wc -c <report-serial) bytes)."
else
    same="yelk's report at once DIFFERS from its report one at a time ($(cmp report-serial report-at-once | head -n 1))."
fi

args=()
for i in "${!commands[@]}"; do
    args+=(-n "${names[$i]}" "${commands[$i]} && $check")
done
load=$(load_now)
jsons=()
for r in $(seq 1 "$REPEATS"); do
    run_hyperfine "parallel-$r.json" --prepare "$prepare" "${args[@]}"
    jsons+=(--json "parallel-$r.json")
done

base_ratio=()
[ -n "${BASE_YELK:-}" ] && base_ratio=(--ratio 'yelk of BASE_YELK, one at a time::bare loop::')
python3 "$BENCH_DIR/report.py" hyperfine --section "${SECTION:-yelk-parallel}" \
    --title "yelk converting $COUNT ARC archives of one directory at once" \
    --scratch "$SCRATCH" --load "$load" --archives "$COUNT" "${jsons[@]}" \
    --ratio 'yelk at once::bare loop::<=0.15' \
    --ratio 'yelk at once::yelk, one at a time::' \
    --ratio 'yelk, one at a time::bare loop::' \
    "${base_ratio[@]}" \
    --note "Each archive holds three texts of 1 to 6 KB made by \`arc a\`. 'yelk at once' is yelk with its default of one archive per processor ($(nproc) here); the loop converts one archive after another, as yelk one at a time does. Every timed run is checked (as many .ZIP archives as there were ARC archives, none of these left). $same${NOTE:+ $NOTE}"

#!/usr/bin/env bash
# yelk's time per archive as the directory grows: 50, 500 and 2000 ARC
# archives (`COUNTS`) in one directory, converted to ZIP, on tmpfs and on the
# disk's file system (`SCALING_FS`: /dev/shm and /tmp). Contenders, in one
# hyperfine run per directory size: the bare loop (`nomarch -U` into one
# scratch directory, `zip -jqMM`, `rm`, one archive after another), yelk one
# at a time (YELK_JOBS=1) and yelk at once (its default, one archive per
# processor; `AT_ONCE=no` leaves it out, for a yelk that has no such
# setting); with BASE_YELK set (a yelk built from another revision), that
# one too, one at a time. On tmpfs a flush costs nothing; on the disk yelk
# pays the flushes that make each conversion durable before its delete,
# which the loop does not.
#
# Every timed run is checked: as many .ZIP archives as there were ARC
# archives and no .ARC left. Before the timed runs, each contender converts
# the smallest directory once, and its ZIP archives must test whole and bear
# the names the loop's do.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_tools hyperfine arc nomarch zip unzip setsid python3 findmnt
need_build

COUNTS=${COUNTS:-50 500 2000}
SCALING_FS=${SCALING_FS:-/dev/shm /tmp}
AT_ONCE=${AT_ONCE:-yes}
# A run of 2000 archives takes the loop about 25 s and yelk minutes: fewer
# runs there, and one repeat.
runs_for() { case $1 in 50) echo "$RUNS";; 500) echo "${RUNS_500:-3}";; *) echo "${RUNS_LARGE:-2}";; esac; }
repeats_for() { case $1 in 50|500) echo "$REPEATS";; *) echo "${REPEATS_LARGE:-1}";; esac; }
warmup_for() { case $1 in 50) echo "$WARMUP";; *) echo 0;; esac; }

scratches=()
cleanup() { [ ${#scratches[@]} -eq 0 ] || rm -rf "${scratches[@]}"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

largest=0
for n in $COUNTS; do [ "$n" -gt "$largest" ] && largest=$n; done
smallest=$largest
for n in $COUNTS; do [ "$n" -lt "$smallest" ] && smallest=$n; done

runs=()
load=$(load_now)
first_scratch=
for fs in $SCALING_FS; do
    SCRATCH=$(mktemp -d "$fs/kitbench.XXXXXX")
    scratches+=("$SCRATCH")
    [ -n "$first_scratch" ] || first_scratch=$SCRATCH
    echo "== $fs" >&2
    if [ "$SCRATCH" = "$first_scratch" ]; then
        make_arc_archives "$SCRATCH/all" "$largest"
    else
        cp -a "$first_scratch/all" "$SCRATCH/all"
    fi
    mkdir "$SCRATCH/cfg"
    printf 'ZIPzip -jqMM\r\nARCnomarch -U\r\n' >"$SCRATCH/cfg/YELK.CFG"
    w=$SCRATCH/w

    names=(-n 'bare loop' -n 'yelk, one at a time')
    commands=("$(bare_loop_command "$w")" "$(yelk_command "$w" "$SCRATCH/cfg" YELK_JOBS=1)")
    if [ "$AT_ONCE" = yes ]; then
        names+=(-n 'yelk at once')
        commands+=("$(yelk_command "$w" "$SCRATCH/cfg")")
    fi
    if [ -n "${BASE_YELK:-}" ]; then
        names+=(-n 'yelk of BASE_YELK, one at a time')
        commands+=("$(YELK_UNDER_TEST=$BASE_YELK yelk_command "$w" "$SCRATCH/cfg" YELK_JOBS=1)")
    fi

    for n in $COUNTS; do
        mkdir "$SCRATCH/orig-$n"
        mapfile -t archives < <(find "$SCRATCH/all" -maxdepth 1 -name 'A*.ARC' | sort)
        cp -t "$SCRATCH/orig-$n" "${archives[@]:0:$n}"
        prepare="rm -rf $w && cp -a $SCRATCH/orig-$n $w && sync"
        check=$(converted_check "$w" "$n")

        if [ "$n" = "$smallest" ]; then
            want=
            for c in "${commands[@]}"; do
                sh -c "$prepare" && sh -c "$c" || { echo "failed: $c" >&2; exit 1; }
                sh -c "$check"
                for z in "$w"/*.ZIP; do unzip -tqq "$z" || { echo "$z does not test: $c" >&2; exit 1; }; done
                got=$(cd "$w" && ls)
                [ -z "$want" ] && want=$got
                [ "$got" = "$want" ] || { echo "not the loop's end state: $c" >&2; exit 1; }
            done
        fi

        args=()
        for i in "${!commands[@]}"; do
            args+=("${names[$((2 * i))]}" "${names[$((2 * i + 1))]}" "${commands[$i]} && $check")
        done
        for r in $(seq 1 "$(repeats_for "$n")"); do
            json=$SCRATCH/scaling-$n-$r.json
            hyperfine --style basic --warmup "$(warmup_for "$n")" --runs "$(runs_for "$n")" \
                --export-json "$json" --prepare "$prepare" "${args[@]}"
            runs+=(--run "$fs::$n::$r::$json")
        done
        rm -rf "$SCRATCH/orig-$n" "$w"
    done
done

ratios=(--ratio 'yelk, one at a time::bare loop::<=1.15::50,500')
[ "$AT_ONCE" = yes ] && ratios+=(--ratio 'yelk at once::bare loop::')
[ -n "${BASE_YELK:-}" ] && ratios+=(--ratio 'yelk of BASE_YELK, one at a time::bare loop::')
per_size=
for n in $COUNTS; do per_size="$per_size $(runs_for "$n") × $(repeats_for "$n") at $n,"; done
per_size=${per_size%,}
at_once_note=
[ "$AT_ONCE" = yes ] && at_once_note=" 'yelk at once' is yelk with its default of one archive per processor ($(nproc) here)."
default_title="yelk's time per archive against the size of the directory"
title=${TITLE:-$default_title}
python3 "$BENCH_DIR/report.py" scaling --section "${SECTION:-yelk-scaling}" \
    --title "$title" \
    --scratch "$first_scratch" --load "$load" --base 'bare loop' "${runs[@]}" "${ratios[@]}" \
    --note "Each archive holds three texts of 1 to 6 KB made by \`arc a\`. The loop unpacks each archive into one scratch directory with \`nomarch -U\`, packs from there with \`zip -jqMM\` and removes the members and the old archive with one rm; yelk runs the same two archivers by comspec's rules (COMSPEC is the kit's own comspec, whose command lines yelk carries out itself, starting no comspec), proves the unpacked files against the ARC archive's headers and the new ZIP against them, and flushes the new archive and the directory before each delete.$at_once_note Runs per size:$per_size, each from a fresh copy of the directory, each checked (as many .ZIP archives as there were ARC archives, none of these left).${NOTE:+ $NOTE}"

#!/usr/bin/env bash
# korvanel over a folder of 8000 archives with long names, seen under
# aliases, against the same 8000 archives under plain 8.3 names: in upper
# case, as on the disk (every lookup hits its name at once), and in lower
# case (every lookup of the upper-case DOS name reads the directory). With
# HOSTPATH_KORVANEL naming a korvanel that opens each file by the host name
# its search returned, that one is timed on the long names too, in a run of
# its own with more runs (the first run is slow while names are looked up by
# their DOS names: ALIAS_RUNS, 3 by default).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
COUNT=${COUNT:-8000}
RUNS=${ALIAS_RUNS:-3}
WARMUP=0
need_tools hyperfine zip unzip python3 findmnt
need_build
make_scratch
cd "$SCRATCH"

printf 'hello\n' >a.txt
zip -q -0 one.zip a.txt
printf 'A comment.\n' | zip -q -z one.zip
mkdir long upper lower
for i in $(seq -w 1 "$COUNT"); do
    cp one.zip "long/Holiday Photo $i of the trip.zip"
    cp one.zip "upper/P$i.ZIP"
    cp one.zip "lower/p$i.zip"
done

load=$(load_now)
run_hyperfine aliases.json \
    -n 'long names' --prepare 'rm -rf w && cp -a long w' "cd w && $KORVANEL /B '*.zip'" \
    -n 'plain upper-case names' --prepare 'rm -rf w && cp -a upper w' "cd w && $KORVANEL /B '*.zip'" \
    -n 'plain lower-case names' --prepare 'rm -rf w && cp -a lower w' "cd w && $KORVANEL /B '*.zip'"
python3 "$BENCH_DIR/report.py" hyperfine --section korvanel-aliases \
    --title "korvanel on $COUNT archives with long names against $COUNT with 8.3 names" \
    --scratch "$SCRATCH" --load "$load" --warmup "$WARMUP" --json aliases.json \
    --ratio 'long names::plain upper-case names::<=1.15' \
    --ratio 'long names::plain lower-case names::' \
    --note "Each archive is one stored member and a comment, so the run is the names' cost: one search, then five lookups of each archive's name (open, date, attributes, permissions, replace)."

[ -n "${HOSTPATH_KORVANEL:-}" ] || exit 0
RUNS=${HOSTPATH_RUNS:-10}
load=$(load_now)
jsons=()
for r in $(seq 1 "$REPEATS"); do
    run_hyperfine "hostpath-$r.json" \
        -n 'long names, opened by host name' --prepare 'rm -rf w && cp -a long w' \
        "cd w && $HOSTPATH_KORVANEL /B '*.zip'" \
        -n 'plain upper-case names' --prepare 'rm -rf w && cp -a upper w' "cd w && $KORVANEL /B '*.zip'"
    jsons+=(--json "hostpath-$r.json")
done
python3 "$BENCH_DIR/report.py" hyperfine --section korvanel-aliases-host-names \
    --title "The same long names, each archive opened by the host name its search returned" \
    --scratch "$SCRATCH" --load "$load" --warmup "$WARMUP" "${jsons[@]}" \
    --ratio 'long names, opened by host name::plain upper-case names::<=1.15' \
    --note "HOSTPATH_KORVANEL: a korvanel whose list of matches keeps each search result's host name instead of its DOS name."

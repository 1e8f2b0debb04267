#!/usr/bin/env bash
# korvanel on 500 archives of about 20 KB with comments, in one run with a
# wildcard, against a shell loop of `zip -z` over the same files: as it is,
# and with `sync FILE` after each. A loop of /bin/true over the same names
# shows what of the loop's time is starting processes.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_tools hyperfine zip unzip python3 findmnt
need_build
make_scratch
cd "$SCRATCH"

mkdir orig
head -c 20000 /dev/urandom >DATA.BIN
for i in $(seq -w 1 500); do
    # One stored member of 20000 bytes, different in every archive.
    printf '%s' "$i" | dd of=DATA.BIN bs=1 conv=notrunc status=none
    printf 'Comment of archive %s.\n' "$i" | zip -q -0 -z "orig/A$i.ZIP" DATA.BIN
done
rm DATA.BIN

cp -a orig w
(cd w && "$KORVANEL" /B '*.ZIP' >/dev/null)
for f in orig/A001.ZIP orig/A500.ZIP; do
    unzip -zq "$f" | grep -q Comment
    [ -z "$(unzip -zq "w/${f#orig/}")" ]
done
rm -r w

load=$(load_now)
jsons=()
for r in $(seq 1 "$REPEATS"); do
    run_hyperfine "small-$r.json" \
        --prepare 'rm -rf w && cp -a orig w && sync' \
        -n 'korvanel *.ZIP' "cd w && $KORVANEL /B '*.ZIP'" \
        -n 'zip -z loop' 'cd w && for f in *.ZIP; do zip -qz "$f" </dev/null; done' \
        -n 'zip -z + sync loop' 'cd w && for f in *.ZIP; do zip -qz "$f" </dev/null && sync "$f"; done' \
        -n 'true loop (process starts alone)' 'cd w && for f in *.ZIP; do /bin/true "$f"; done'
    jsons+=(--json "small-$r.json")
done

python3 "$BENCH_DIR/report.py" hyperfine --section korvanel-small \
    --title "korvanel on 500 archives of about 20 KB, one run with a wildcard" \
    --scratch "$SCRATCH" --load "$load" "${jsons[@]}" \
    --ratio 'korvanel *.ZIP::zip -z loop::<=0.25' \
    --ratio 'korvanel *.ZIP::zip -z + sync loop::<=0.12' \
    --ratio 'true loop (process starts alone)::zip -z loop::' \
    --note "The true loop starts one process per archive and does nothing else: the share of the zip -z loop that is process starts."

#!/usr/bin/env bash
# korvanel on 8000 archives with lower-case names on the disk, against the
# same 8000 archives with upper-case names, in one hyperfine run: whatever
# the case of the names, a run must cost the same number of directory
# reads per archive. Each archive has a comment, so each is rewritten.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_tools hyperfine zip python3 findmnt
need_build
make_scratch
cd "$SCRATCH"

COUNT=${COUNT:-8000}
printf 'x' >X.TXT
printf 'A comment.\n' | zip -q -0 -z one.zip X.TXT
rm X.TXT
python3 - "$COUNT" <<'PY'
import os, sys
data = open("one.zip", "rb").read()
n = int(sys.argv[1])
for case, name in (("lower", "a%05d.zip"), ("upper", "A%05d.ZIP")):
    os.mkdir("orig-" + case)
    for i in range(n):
        with open(os.path.join("orig-" + case, name % i), "wb") as f:
            f.write(data)
PY
rm one.zip

load=$(load_now)
jsons=()
for r in $(seq 1 "$REPEATS"); do
    run_hyperfine "names-$r.json" \
        --prepare 'rm -rf lower upper && cp -a orig-lower lower && cp -a orig-upper upper && sync' \
        -n "korvanel, $COUNT lower-case names" "cd lower && $KORVANEL /B '*.ZIP'" \
        -n "korvanel, $COUNT upper-case names" "cd upper && $KORVANEL /B '*.ZIP'"
    jsons+=(--json "names-$r.json")
done

python3 "$BENCH_DIR/report.py" hyperfine --section korvanel-names \
    --title "korvanel on $COUNT archives, lower-case against upper-case names on the disk" \
    --scratch "$SCRATCH" --load "$load" "${jsons[@]}" \
    --ratio "korvanel, $COUNT lower-case names::korvanel, $COUNT upper-case names::<=1.2" \
    --note "Every archive is found by the directory search and then reached by its name on the disk through a descriptor of its directory: no directory is read again per archive."

#!/usr/bin/env bash
# Rebuilds the seed corpora of the header readers' fuzz targets from small
# archives made by the real archivers: fuzz/corpus-arc/ by arc, fuzz/corpus-arj/
# by arj. Each holds one or two short members, stored and compressed, an
# empty archive, and a cut inside a header.
set -euo pipefail
cd "$(dirname "$0")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf 'hello\n' > "$work/A.TXT"
for i in $(seq 1 40); do printf 'line %d of a text that compresses\n' "$i"; done > "$work/B.TXT"
head -c 200 /dev/urandom > "$work/C.BIN"

rm -rf corpus-arc corpus-arj
mkdir corpus-arc corpus-arj
(
    cd "$work"
    arc a one.arc A.TXT >/dev/null
    arc a two.arc B.TXT C.BIN >/dev/null
    arc a stored.arc C.BIN >/dev/null
    arj a one.arj A.TXT >/dev/null
    arj a two.arj B.TXT C.BIN >/dev/null
    arj a -m0 stored.arj B.TXT >/dev/null
    arj a -ggarble garbled.arj A.TXT >/dev/null
    printf '\032\000' > empty.arc
)
cp "$work"/one.arc "$work"/two.arc "$work"/stored.arc "$work"/empty.arc corpus-arc/
head -c 20 "$work/two.arc" > corpus-arc/cut-in-header.arc
cp "$work"/one.arj "$work"/two.arj "$work"/stored.arj "$work"/garbled.arj corpus-arj/
head -c 50 "$work/two.arj" > corpus-arj/cut-in-header.arj
ls -l corpus-arc corpus-arj

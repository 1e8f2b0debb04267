#!/usr/bin/env bash
# yelk converting the archives of three public source trees that no one
# here wrote, with each shipped configuration, against an earlier yelk on
# the same archives: lhasa's test/archives (LZH), libarchive's
# libarchive/test (uuencoded: RAR, 7Z, TAR and its compressions, CAB, LZH,
# GZ...) and commons-compress's src/test/resources (TAR, 7Z, LHA, ARJ...).
#
#   LHASA_SRC=DIR LIBARCHIVE_SRC=DIR COMPRESS_SRC=DIR \
#   BASE_YELK=OTHER/build/default/converter/yelk bench/yelk_corpus.sh
#
# Each DIR is the top of that tree, extracted outside this one (no corpus
# file is ever copied into it); any of the three may be left out. Every
# archive of a format that a configuration names is copied into one run
# directory per configuration under an 8.3 name of its own (L0001.LZH,
# A0001.RAR, C0001.TAR: lhasa, libarchive, commons-compress), and each
# yelk runs once over it: examples/Yelk.Cfg, then examples/Download.cfg
# (`yelk download`), then examples/Lzh.cfg (`yelk lzh`). BASE_YELK's run
# uses the configurations of its own tree (BASE_CONFIGS, by default
# examples/ three levels above it) and the comspec built beside it.
# A converted archive's ZIP must hold exactly the tree that bsdtar, tar,
# 7z x, lhasa, unar or arj x extracts from the original (every path, folder
# and file's contents); a retained one must be there byte for byte and named
# in the summary; anything else is lost. Prints the table, per configuration
# and format, and each archive kept for folders before that is still kept,
# and writes the table into RESULTS.md (SECTION, by default yelk-corpus).
# CORPUS=DIR keeps the gathered archives and their reference trees in DIR for
# the next run; KEEP=DIR copies the run's records there (each yelk's screen
# and the classification of each archive, as JSON). Not timed: the figures are counts.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_tools lhasa unar 7z bsdtar tar arj zip setsid python3
[ -n "${LHASA_SRC:-}${LIBARCHIVE_SRC:-}${COMPRESS_SRC:-}" ] ||
    { echo "set LHASA_SRC, LIBARCHIVE_SRC or COMPRESS_SRC (see the top of $0)" >&2; exit 2; }
: "${BASE_YELK:?set BASE_YELK to the yelk to compare with}"
BASE_CONFIGS=${BASE_CONFIGS:-$(cd "$(dirname "$BASE_YELK")/../../.." && pwd)/examples}
SECTION=${SECTION:-yelk-corpus}
need_build
make_scratch

trees=()
[ -z "${LHASA_SRC:-}" ] || trees+=(--lhasa "$LHASA_SRC/test/archives")
[ -z "${LIBARCHIVE_SRC:-}" ] || trees+=(--libarchive "$LIBARCHIVE_SRC/libarchive/test")
[ -z "${COMPRESS_SRC:-}" ] || trees+=(--compress "$COMPRESS_SRC/src/test/resources")
# CORPUS names a directory that keeps the gathered archives and what the
# reference archivers made of them from one run to the next (the slow part).
corpus=${CORPUS:-$SCRATCH/corpus}
[ -f "$corpus/manifest.tsv" ] || python3 "$BENCH_DIR/corpus.py" gather "$corpus" "${trees[@]}"
[ -f "$corpus/reference.json" ] || python3 "$BENCH_DIR/corpus.py" reference "$corpus"

# AS_USER=NAME runs both yelks as that user (as root, lhasa and tar without
# -o give what they unpack the owners the archive names).
as_user=()
[ -z "${AS_USER:-}" ] || as_user=(setpriv --reuid="$AS_USER" --regid="$(id -g "$AS_USER")" --init-groups)
[ -z "${AS_USER:-}" ] || chmod 755 "$SCRATCH"

# run WHICH YELK CONFIGS_DIR: one run of YELK per configuration.
run()
{
    local which=$1 yelk=$2 configs=$3 config argument dir
    for config in Yelk.Cfg Download.cfg Lzh.cfg; do
        case $config in
        Yelk.Cfg) argument=() ;;
        *) argument=("$(echo "${config%.cfg}" | tr '[:upper:]' '[:lower:]')") ;;
        esac
        dir="$SCRATCH/run" && rm -rf "$dir" && mkdir "$dir"
        python3 "$BENCH_DIR/corpus.py" place "$corpus" "$config" "$dir"
        [ -z "${AS_USER:-}" ] || chown -R "$AS_USER" "$dir"
        (cd "$dir" && YELK="$configs" COMSPEC="$(dirname "$yelk")/../interpreter/comspec" \
            "${as_user[@]}" setsid -w "$yelk" "${argument[@]}" </dev/null >"$SCRATCH/$which--$config.out" \
            2>"$SCRATCH/$which--$config.screen") || true
        python3 "$BENCH_DIR/corpus.py" classify "$corpus" "$config" "$dir" \
            "$SCRATCH/$which--$config.screen" >"$SCRATCH/$which--$config.json"
    done
    rm -rf "$dir"
}
run before "$BASE_YELK" "$BASE_CONFIGS"
run after "$YELK_PROGRAM" "$SOURCE_DIR/examples"

python3 "$BENCH_DIR/corpus.py" report "$SECTION" "$corpus" "$SCRATCH"/before--*.json -- "$SCRATCH"/after--*.json
[ -z "${KEEP:-}" ] || cp -r "$SCRATCH" "$KEEP"

#!/usr/bin/env bash
# yelk converting a corpus of LZH archives that no one here wrote (the
# test/archives folder of lhasa's source: archives of fifteen DOS, Amiga,
# OS/2, Mac, OS-9 and Unix archivers, self-extractors among them) to ZIP,
# once for each LZH unpacker named, in one run directory of all of them.
#
#   LHASA_ARCHIVES=DIR bench/yelk_lzh_corpus.sh ['UNPACKER COMMAND' | CONFIG.cfg ...]
#
# DIR is the test/archives folder (extracted from lhasa's repository: it is
# never copied into this one). Every file but the READMEs and PMarc's .pma
# archives is copied in under a name of its own ending in .lzh. Each
# converted archive's ZIP must hold what lhasa or unar extracts from the
# original (the same file contents, paths left out, as yelk's unpackers
# flatten them; jlha-utils' lha is the third reference); each retained one
# must be there byte for byte; anything else is lost. Prints, per unpacker:
# converted, retained by reason, lost (with VERBOSE=1 each retained archive
# too). Not timed: the figures are counts.
# A CONFIG.cfg argument runs that whole configuration (examples/Lzh.cfg tries
# four unpackers in turn). Without arguments: the LZH line of
# examples/Yelk.Cfg, 7z, jlha-utils' lha, unar, and examples/Lzh.cfg.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_tools lhasa jlha unar unzip zip setsid python3
: "${LHASA_ARCHIVES:?set LHASA_ARCHIVES to lhasa\'s test/archives folder}"
need_build
make_scratch

if [ $# -eq 0 ]; then
    example=$(tr -d '\r' <"$SOURCE_DIR/examples/Yelk.Cfg" | sed -n 's/^LZH//p')
    set -- "$example" "7z e -y -aou -bd -p-" "jlha xfiq" "unar -q -D -r -nr" "$SOURCE_DIR/examples/Lzh.cfg"
fi

for unpacker in "$@"; do
    run="$SCRATCH/run"
    rm -rf "$run" "$SCRATCH/cfg" && mkdir -p "$run" "$SCRATCH/cfg"
    case $unpacker in
    *.cfg) cp "$unpacker" "$SCRATCH/cfg/YELK.CFG" ;;  # a whole configuration, its LZH lines in turn
    *) printf 'ZIPzip -jqMM\r\nLZH%s\r\n' "$unpacker" >"$SCRATCH/cfg/YELK.CFG" ;;
    esac
    python3 - "$LHASA_ARCHIVES" "$run" "$SCRATCH/map" <<'PY'
import os, shutil, sys
src, run, mapping = sys.argv[1:]
out = open(mapping, "w")
used = set()
for d, _, files in sorted(os.walk(src)):
    for f in sorted(files):
        if f == "README" or f.endswith(".md") or f.endswith(".pma"):
            continue
        rel = os.path.relpath(os.path.join(d, f), src)
        stem = rel.replace("/", "_").rsplit(".", 1)[0]
        if stem.lower() in used:
            stem = rel.replace("/", "_").replace(".", "_")
        used.add(stem.lower())
        shutil.copyfile(os.path.join(d, f), os.path.join(run, stem + ".lzh"))
        out.write("%s\t%s\n" % (rel, stem))
PY
    (cd "$run" && YELK="$SCRATCH/cfg" COMSPEC="$COMSPEC_PROGRAM" setsid -w "$YELK_PROGRAM" </dev/null \
        >/dev/null 2>"$SCRATCH/screen") || true
    python3 - "$LHASA_ARCHIVES" "$run" "$SCRATCH/map" "$SCRATCH/screen" "$unpacker" <<'PY'
import collections, hashlib, os, re, subprocess, sys, tempfile, zipfile
src, run, mapping, screen, unpacker = sys.argv[1:]

def digests(top):
    found = []
    for d, _, files in os.walk(top):
        for f in files:
            p = os.path.join(d, f)
            if os.path.isfile(p) and not os.path.islink(p):
                found.append(hashlib.sha256(open(p, "rb").read()).hexdigest())
    return sorted(found)

def reference(archive):
    """What lhasa's lha, jlha-utils' lha and unar extract from the original,
    each, when it says it succeeded."""
    got = []
    for tool in ("lhasa", "jlha", "unar"):
        with tempfile.TemporaryDirectory() as t:
            argv = ["unar", "-q", "-D", "-r", "-o", t, archive] if tool == "unar" else [tool, "xfiqw=" + t, archive]
            if subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                got.append(digests(t))
    return got

reasons = {}
for line in open(screen, errors="replace"):
    m = re.match(r"  (\S+)(?: \((.*)\))? retained: (.*)$", line.rstrip("\n"))
    if m:
        reasons[(m.group(2) or m.group(1)).lower()] = m.group(3)
converted = retained = lost = 0
by_reason = collections.Counter()
lost_names = []
names_on_disk = set(os.listdir(run))
for line in open(mapping):
    rel, stem = line.rstrip("\n").split("\t")
    original = os.path.join(src, rel)
    old = os.path.join(run, stem + ".lzh")
    new = os.path.join(run, stem + ".zip")
    if os.path.exists(old) and not os.path.exists(new):
        if open(old, "rb").read() == open(original, "rb").read():
            retained += 1
            reason = reasons.get((stem + ".lzh").lower(), "not named in the summary")
            by_reason[reason] += 1
            if os.environ.get("VERBOSE"):
                print("  retained: %s: %s" % (rel, reason))
        else:
            lost += 1
            lost_names.append(rel + " (changed)")
        continue
    if os.path.exists(old) or not os.path.exists(new):
        lost += 1
        lost_names.append(rel + " (neither or both)")
        continue
    with tempfile.TemporaryDirectory() as t:
        zipfile.ZipFile(new).extractall(t)
        mine = digests(t)
    if mine in reference(original):
        converted += 1
    else:
        lost += 1
        lost_names.append(rel + " (contents differ)")
print("%s: %d archives, converted %d, retained %d, lost %d" %
      (unpacker, converted + retained + lost, converted, retained, lost))
for reason, n in sorted(by_reason.items(), key=lambda x: -x[1]):
    print("  retained, %s: %d" % (reason, n))
for n in lost_names:
    print("  lost: " + n)
PY
done

#!/usr/bin/env python3
"""The archives of three public source trees, for bench/yelk_corpus.sh:
gathered under 8.3 names, extracted by the reference archivers, and each
run of yelk over them classified.

  corpus.py gather DIR [--lhasa SRC] [--libarchive SRC] [--compress SRC]
  corpus.py reference DIR
  corpus.py place DIR CONFIG RUN
  corpus.py classify DIR CONFIG RUN SCREEN > RUN.json
  corpus.py report SECTION DIR BEFORE.json... -- AFTER.json...

DIR holds the archives (DIR/files/NAME), the manifest (DIR/manifest.tsv:
name, corpus, path in its tree, format) and what the reference archivers
made of each (DIR/reference.json). An archive counts as converted when its
ZIP holds exactly the tree that one of its reference archivers extracts
(every path, folder and file's contents), as retained when the original is
in place byte for byte and the summary names it, and as lost otherwise.
"""
import binascii
import collections
import concurrent.futures
import datetime
import hashlib
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import zipfile

# The formats that the shipped configurations name, by the ends of the
# corpora's file names (the longest first).
ENDINGS = [
    (".tar.gz", "TGZ"), (".tgz", "TGZ"), (".tar.bz2", "TBZ"), (".tbz2", "TBZ"), (".tbz", "TBZ"),
    (".tar.xz", "TXZ"), (".txz", "TXZ"), (".tar", "TAR"), (".7z", "7Z"), (".rar", "RAR"),
    (".lzh", "LZH"), (".lha", "LZH"), (".cab", "CAB"), (".arj", "ARJ"), (".zoo", "ZOO"),
    (".arc", "ARC"), (".pak", "PAK"), (".gz", "GZ"), (".bz2", "BZ2"), (".xz", "XZ"),
]

CONFIGS = {
    "Yelk.Cfg": {"ARC", "ARK", "PAK", "ARJ", "LZH", "LHA", "CAB", "7Z", "TAR", "TGZ"},
    "Download.cfg": {"GZ", "BZ2", "XZ", "TGZ", "TBZ", "TXZ", "RAR", "ZOO"},
    "Lzh.cfg": {"LZH", "LHA"},
}

CORPORA = {"lhasa": "L", "libarchive": "A", "compress": "C"}

# The reference archivers of each format, each keeping the paths; {a} is the
# archive, {d} the empty directory to extract into (also the working one).
TOOLS = {
    "lhasa": ["lhasa", "xqfw={d}", "{a}"],
    "unar": ["unar", "-q", "-D", "-f", "-nr", "-o", "{d}", "{a}"],
    "7z": ["7z", "x", "-y", "-bd", "-p-", "-o{d}", "{a}"],
    "bsdtar": ["bsdtar", "-x", "--no-same-owner", "-f", "{a}", "-C", "{d}"],
    "tar": ["tar", "-x", "--no-same-owner", "-f", "{a}", "-C", "{d}"],
    "arj": ["arj", "x", "-y", "{a}", "{d}/"],
}
REFERENCES = {
    "LZH": ["lhasa", "unar", "7z", "bsdtar"],
    "TAR": ["bsdtar", "tar", "7z"],
    "TGZ": ["bsdtar", "tar"], "TBZ": ["bsdtar", "tar"], "TXZ": ["bsdtar", "tar"],
    "GZ": ["bsdtar", "tar"], "BZ2": ["bsdtar", "tar"], "XZ": ["bsdtar", "tar"],
    "7Z": ["7z", "unar", "bsdtar"],
    "RAR": ["unar", "bsdtar", "7z"],
    "CAB": ["7z", "bsdtar", "unar"],
    "ARJ": ["arj", "7z", "unar"],
    "ZOO": ["unar"], "ARC": ["unar"], "PAK": ["unar"],
}
TIMEOUT = 120           # seconds, for each reference archiver
MEMORY = 4 << 30        # bytes of address space, the same


def format_of(name):
    low = name.lower()
    for ending, fmt in ENDINGS:
        if low.endswith(ending) and len(low) > len(ending):
            return fmt
    return None


def uudecode(text):
    """The file a uuencoded text holds (libarchive's test archives)."""
    out = bytearray()
    lines = iter(text.splitlines())
    for line in lines:
        if line.startswith(b"begin "):
            break
    for line in lines:
        if line.strip() in (b"end", b"`", b""):
            if line.strip() == b"end":
                break
            continue
        n = (line[0] - 32) & 63
        if n == 0:
            continue
        try:
            out += binascii.a2b_uu(line)[:n]
        except Exception:  # a line padded short by the encoder
            chars = line[1:]
            data = bytearray()
            for i in range(0, len(chars), 4):
                c = [(x - 32) & 63 for x in chars[i:i + 4].ljust(4, b" ")]
                data += bytes([(c[0] << 2 | c[1] >> 4) & 255, (c[1] << 4 | c[2] >> 2) & 255, (c[2] << 6 | c[3]) & 255])
            out += data[:n]
    return bytes(out)


def gather(out, trees):
    files = os.path.join(out, "files")
    os.makedirs(files, exist_ok=True)
    rows = []
    for corpus, src in trees:
        count = 0
        for d, _, names in sorted(os.walk(src)):
            for f in sorted(names):
                rel = os.path.relpath(os.path.join(d, f), src)
                if corpus == "lhasa":
                    if f == "README" or f.endswith(".md") or f.endswith(".pma"):
                        continue
                    fmt = "LZH"
                elif corpus == "libarchive":
                    if not f.endswith(".uu"):
                        continue
                    fmt = format_of(f[:-3])
                else:
                    fmt = format_of(f)
                if fmt is None:
                    continue
                count += 1
                name = "%s%04d.%s" % (CORPORA[corpus], count, fmt)
                if corpus == "libarchive":
                    data = uudecode(open(os.path.join(d, f), "rb").read())
                    with open(os.path.join(files, name), "wb") as w:
                        w.write(data)
                else:
                    shutil.copyfile(os.path.join(d, f), os.path.join(files, name))
                rows.append((name, corpus, rel, fmt))
    with open(os.path.join(out, "manifest.tsv"), "w") as m:
        for row in rows:
            m.write("\t".join(row) + "\n")


def manifest(out):
    with open(os.path.join(out, "manifest.tsv")) as m:
        return [line.rstrip("\n").split("\t") for line in m]


def tree_of_dir(top):
    """Every folder, file (by its digest) and link under top, by path."""
    tree = {}
    top = os.fsencode(top)
    for d, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(d, name)
            rel = os.path.relpath(p, top).decode("utf-8", "surrogateescape")
            if os.path.islink(p):
                tree[rel] = "link"
            elif os.path.isdir(p):
                tree[rel] = "dir"
            elif os.path.isfile(p):
                h = hashlib.sha256()
                with open(p, "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        h.update(block)
                tree[rel] = h.hexdigest()
            else:
                tree[rel] = "special"
    return tree


def tree_of_zip(path):
    """The same of a ZIP: its entries, and the folders their paths imply."""
    tree = {}
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            raw = info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
            name = raw.decode("utf-8", "surrogateescape")
            mode = info.external_attr >> 16
            if name.endswith("/"):
                tree[name.rstrip("/")] = "dir"
            elif (mode & 0o170000) == 0o120000:
                tree[name] = "link"
            else:
                h = hashlib.sha256()
                with z.open(info) as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        h.update(block)
                tree[name] = h.hexdigest()
            parts = name.rstrip("/").split("/")
            for i in range(1, len(parts)):
                tree.setdefault("/".join(parts[:i]), "dir")
    return tree


def limit():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY, MEMORY))


def extract(job):
    """What each reference archiver of one archive extracts, when it says it
    succeeded."""
    name, fmt, archive = job
    got = {}
    for tool in REFERENCES[fmt]:
        with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP", "/tmp")) as t:
            argv = [a.format(a=archive, d=t) for a in TOOLS[tool]]
            try:
                rc = subprocess.run(argv, cwd=t, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, timeout=TIMEOUT,
                                    preexec_fn=limit).returncode
            except subprocess.TimeoutExpired:
                rc = "timeout"
            if rc == 0:
                tree = tree_of_dir(t)
                if tree:
                    got[tool] = tree
    return name, got


def reference(out):
    jobs = [(name, fmt, os.path.join(out, "files", name)) for name, _, _, fmt in manifest(out)]
    refs = {}
    with concurrent.futures.ProcessPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        for name, got in pool.map(extract, jobs):
            refs[name] = got
    with open(os.path.join(out, "reference.json"), "w") as f:
        json.dump(refs, f)


def in_config(fmt, config):
    return fmt in CONFIGS[os.path.basename(config)]


def place(out, config, run):
    for name, _, _, fmt in manifest(out):
        if in_config(fmt, config):
            shutil.copyfile(os.path.join(out, "files", name), os.path.join(run, name))


def attributes(tree):
    """Whether a tree has folders, and whether two of its files' names meet
    when the folders are taken away (as DOS names do: in any case), which
    made the flattening unpackers fail."""
    files = [p for p, v in tree.items() if v not in ("dir",)]
    seen = collections.Counter(p.rsplit("/", 1)[-1].lower() for p in files)
    return {
        "folders": any(v == "dir" for v in tree.values()),
        "meet": any(n > 1 for n in seen.values()),
    }


def classify(out, config, run, screen):
    refs = json.load(open(os.path.join(out, "reference.json")))
    reasons = {}
    for line in open(screen, errors="replace"):
        m = re.match(r"  (\S+)(?: \((.*)\))? retained: (.*)$", line.rstrip("\n"))
        if m:
            reasons[(m.group(2) or m.group(1)).lower()] = m.group(3)
    on_disk = {n.lower(): n for n in os.listdir(run)}
    result = {}
    for name, _, _, fmt in manifest(out):
        if not in_config(fmt, config):
            continue
        stem = name.rsplit(".", 1)[0]
        old = on_disk.get(name.lower())
        new = on_disk.get((stem + ".zip").lower())
        r = {"format": fmt}
        if old and not new:
            same = open(os.path.join(run, old), "rb").read() == open(os.path.join(out, "files", name), "rb").read()
            if same and name.lower() in reasons:
                r.update(status="retained", reason=reasons[name.lower()])
            else:
                r.update(status="lost", reason="changed" if not same else "kept, not named in the summary")
        elif new and not old:
            try:
                mine = tree_of_zip(os.path.join(run, new))
            except Exception as e:  # not a ZIP that Python reads
                mine = None
                r.update(status="lost", reason="the ZIP cannot be read (%s)" % e)
            if mine is not None:
                match = [tool for tool, tree in refs[name].items() if tree == mine]
                if match:
                    r.update(status="converted", reason="as " + ", ".join(match))
                elif not refs[name]:
                    r.update(status="unverified", reason="no reference archiver extracts it whole")
                else:
                    r.update(status="lost", reason="the ZIP holds another tree", zip=sorted(mine.items()))
        else:
            r.update(status="lost", reason="both there" if old else "neither there")
        result[name] = r
    json.dump(result, sys.stdout)


def category(r):
    """converted, lost, or why an archive was kept: for its folders (the
    reason that yelk gave every archive with folders before tree lines) or
    for the rest."""
    if r["status"] == "unverified":
        return "lost"
    if r["status"] != "retained":
        return r["status"]
    return "folders" if "holds directories" in r["reason"] else "rest"


COLUMNS = ["converted", "folders", "rest", "whole kept", "lost"]


def report(out, before, after):
    """The table's lines, then one line for each archive worth a look."""
    refs = json.load(open(os.path.join(out, "reference.json")))
    where = {name: (corpus, rel) for name, corpus, rel, _ in manifest(out)}
    attrs = {n: attributes(next(iter(got.values()))) if got else {} for n, got in refs.items()}

    def runs(files):
        return {os.path.basename(f).split("--", 1)[1][:-len(".json")]: json.load(open(f)) for f in files}
    b, a = runs(before), runs(after)
    lines = ["| configuration | format | corpus | archives | with folders (names meeting) | a reference extracts whole "
             "| converted | kept for folders (names meeting) | kept for the rest | extracted whole but kept "
             "| lost |",
             "|" + "---|" * 11]
    notes, reasons = [], collections.Counter()
    for config in (c for c in CONFIGS if c in a):
        for fmt, corpus in sorted({(r["format"], where[n][0]) for n, r in a[config].items()}):
            names = sorted(n for n, r in a[config].items() if r["format"] == fmt and where[n][0] == corpus)
            cells = []
            for cat in COLUMNS:
                def count(run, meet=False):
                    if cat == "whole kept":
                        return sum(1 for n in names if refs[n] and run[config][n]["status"] == "retained")
                    return sum(1 for n in names if category(run[config][n]) == cat
                               and (not meet or attrs[n].get("meet")))
                if cat == "folders":
                    cells.append("%d (%d) / %d (%d)" % (count(b), count(b, True), count(a), count(a, True)))
                else:
                    cells.append("%d / %d" % (count(b), count(a)))
            folders = sum(1 for n in names if attrs[n].get("folders"))
            meet = sum(1 for n in names if attrs[n].get("folders") and attrs[n].get("meet"))
            lines.append("| %s | %s | %s | %d | %d (%d) | %d | %s |" % (
                config, fmt, corpus, len(names), folders, meet, sum(1 for n in names if refs[n]), " | ".join(cells)))
        for n in sorted(a[config]):
            ra, rb = a[config][n], b[config][n]
            cb, ca = category(rb), category(ra)
            corpus, rel = where[n]
            label = "%s: `%s` (%s, %s)" % (config, rel, corpus, n)
            said = "before: %s %s; after: %s %s" % (rb["status"], rb["reason"], ra["status"], ra["reason"])
            if cb == "folders" and ca != "converted":
                notes.append("still kept: %s: %s" % (label, said))
            if cb == "converted" and ca != "converted":
                notes.append("converted before only: %s: %s" % (label, said))
            if "lost" in (ca, cb):
                notes.append("lost: %s: %s" % (label, said))
            links = [t for t, tree in refs[n].items() if "link" in tree.values()]
            if ra["status"] == "converted" and links:
                notes.append("converted, but %s extract a link: %s: %s" % (", ".join(links), label, said))
            if ca == "rest":
                reasons[(config, ra["reason"])] += 1
    lines.append("")
    lines += ["- " + n for n in notes]
    lines.append("")
    for (config, reason), n in sorted(reasons.items(), key=lambda x: (x[0][0], -x[1], x[0][1])):
        lines.append("- after, %s, kept for the rest: %s: %d" % (config, reason, n))
    return lines


def main():
    cmd = sys.argv[1]
    if cmd == "gather":
        out = sys.argv[2]
        trees = []
        args = sys.argv[3:]
        for i in range(0, len(args), 2):
            trees.append((args[i].lstrip("-"), args[i + 1]))
        gather(out, trees)
    elif cmd == "reference":
        reference(sys.argv[2])
    elif cmd == "place":
        place(*sys.argv[2:5])
    elif cmd == "classify":
        classify(*sys.argv[2:6])
    elif cmd == "report":
        section, out = sys.argv[2:4]
        rest = sys.argv[4:]
        split = rest.index("--")
        stamp = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
        lines = ["Taken %s as %s; each cell before / after." % (stamp, os.environ.get("AS_USER") or "root"), ""]
        lines += report(out, rest[:split], rest[split + 1:])
        print("\n".join(lines))
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        sys.dont_write_bytecode = True  # no __pycache__ left in the tree
        import report as results  # the block of RESULTS.md that this section owns
        results.replace_block(section, lines)


if __name__ == "__main__":
    main()

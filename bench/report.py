#!/usr/bin/env python3
"""Writes one benchmark's figures into bench/RESULTS.md.

Each benchmark owns the block between its two markers,
<!-- bench:NAME:begin --> and <!-- bench:NAME:end -->, and replaces it
whole; everything outside the blocks is written by hand and kept.

  report.py hyperfine --section NAME --title TEXT --scratch DIR --load LOAD
      --json RUN.json [--json RUN2.json ...]
      --ratio 'A::B::<=0.9' [--ratio 'A::B::' ...] [--note TEXT ...]

A ratio is median(A) / median(B) of the commands hyperfine named A and B,
in every repeat (one JSON export each); a limit after the second '::' is
the target, and a fourth field 'cost' shows the ratio as a cost in percent.

  report.py rss --section NAME --title TEXT --scratch DIR --load LOAD
      --row 'LABEL::KB,KB,...[::LIMIT_KB]' [--row ...] --limit-kb 4096
      [--apart] [--note TEXT ...]

A row's own limit, after a second '::', stands for it in place of
--limit-kb; with --apart the rows are not held to the same peak.

  report.py scaling --section NAME --title TEXT --scratch DIR --load LOAD
      --base COMMAND --run 'DIR::COUNT::REPEAT::RUN.json' [--run ...]
      [--ratio 'A::B::<=1.15::50,500' ...] [--note TEXT ...]

A scaling run times the same commands over directories of COUNT archives,
on the file system that holds DIR; the block shows each command's median
per archive and its ratio to --base, the target of a ratio applying to the
counts listed after its limit (to every count when none is listed).

Every kind also writes its figures, one line per command and repeat, to
results/NAME.csv beside RESULTS.md, which bench/charts.py draws from.
"""
import argparse
import csv
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys


def machine(scratch, load):
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,OPTIONS", "--target", scratch],
                            capture_output=True, text=True, check=True).stdout.split("\n")[0].strip()
    except (OSError, subprocess.CalledProcessError):
        fs = "unknown"
    fstype, _, options = fs.partition(" ")
    return [
        ("date", datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")),
        ("nproc", str(len(os.sched_getaffinity(0)))),
        ("CPU", cpu),
        ("kernel", platform.release()),
        ("scratch file system", "%s (%s)" % (fstype, options.strip()) if options else fstype),
        ("load average before the runs", load),
    ]


def machine_lines(args):
    out = ["| machine | |", "|---|---|"]
    out += ["| %s | %s |" % kv for kv in machine(args.scratch, args.load)]
    return out


def ms(seconds):
    return "%.0f" % (seconds * 1000) if seconds >= 0.01 else "%.2f" % (seconds * 1000)


def hyperfine_block(args):
    repeats = []
    for path in args.json:
        with open(path) as f:
            repeats.append({r["command"]: r for r in json.load(f)["results"]})
    names = list(repeats[0].keys())
    heads = ["repeat %d" % (i + 1) for i in range(len(repeats))]

    out = ["Median in ms (mean ± σ) of %d runs after %d warm-up runs, in each repeat:" % (len(repeats[0][names[0]]["times"]), args.warmup), ""]
    out.append("| command | " + " | ".join(heads) + " |")
    out.append("|---|" + "---:|" * len(repeats))
    for name in names:
        cells = ["%s (%s ± %s)" % (ms(r[name]["median"]), ms(r[name]["mean"]), ms(r[name]["stddev"] or 0)) for r in repeats]
        out.append("| %s | %s |" % (name, " | ".join(cells)))
    out += ["", "| ratio of medians | " + " | ".join(heads) + " | target | verdict |",
            "|---|" + "---:|" * len(repeats) + "---:|---|"]
    for spec in args.ratio:
        fields = spec.split("::")
        a, b, limit = fields[0], fields[1], fields[2] if len(fields) > 2 else ""
        cost = len(fields) > 3 and fields[3] == "cost"
        values = [r[a]["median"] / r[b]["median"] for r in repeats]
        if cost:
            cells = ["%+.1f %%" % ((v - 1) * 100) for v in values]
        else:
            # Two decimals, or three where two would round onto the target.
            cells = ["%.2f" % v if not limit or "%.2f" % v != "%.2f" % float(limit.lstrip("<=")) else "%.3f" % v
                     for v in values]
        verdict = ""
        target = ""
        if limit:
            bound = float(limit.lstrip("<="))
            target = ("≤ %+.0f %%" % ((bound - 1) * 100)) if cost else "≤ %s" % limit.lstrip("<=")
            met = [v <= bound for v in values]
            verdict = "met" if all(met) else "missed" if not any(met) else "met in %d of %d" % (sum(met), len(met))
        label = ("cost of %s over %s" if cost else "%s / %s") % (a, b)
        out.append("| %s | %s | %s | %s |" % (label, " | ".join(cells), target, verdict))
    return out


def rss_block(args):
    out = ["Peak resident set size in KiB (`/usr/bin/time`), one line per archive:", "",
           "| archive | runs | min | median | max | target | verdict |", "|---|---:|---:|---:|---:|---|---|"]
    rows = []
    for spec in args.row:
        fields = spec.split("::")
        label, values = fields[0], fields[1]
        limit = int(fields[2]) if len(fields) > 2 else args.limit_kb
        kb = [int(v) for v in values.split(",") if v]
        rows.append((label, kb))
        verdict = "met" if max(kb) <= limit else "missed"
        out.append("| %s | %d | %d | %d | %d | ≤ %d | %s |" % (
            label, len(kb), min(kb), statistics.median(kb), max(kb), limit, verdict))
    if args.apart:
        return out
    lows = max(min(kb) for _, kb in rows)
    highs = min(max(kb) for _, kb in rows)
    medians = [statistics.median(kb) for _, kb in rows]
    same = "met" if lows <= highs else "missed"
    out += ["", "Same for every archive (the ranges of the runs overlap): **%s**; the medians differ by %d KiB." % (
        same, max(medians) - min(medians))]
    return out


def fs_type(path):
    try:
        return subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", path],
                              capture_output=True, text=True, check=True).stdout.split("\n")[0].strip() or "unknown"
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


CSV_FIELDS = ["section", "date", "fs", "archives", "repeat", "command", "runs",
              "median_s", "mean_s", "stddev_s", "min_s", "max_s", "load"]


def write_csv(section, rows):
    """Replaces results/SECTION.csv with ROWS (dicts of CSV_FIELDS)."""
    os.makedirs(RESULTS_DIR, exist_ok=True)
    with open(os.path.join(RESULTS_DIR, section + ".csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=CSV_FIELDS, lineterminator="\n")
        w.writeheader()
        for row in rows:
            w.writerow({k: row.get(k, "") for k in CSV_FIELDS})


def csv_row(section, stamp, fs, archives, repeat, result, load):
    return {"section": section, "date": stamp, "fs": fs, "archives": archives, "repeat": repeat,
            "command": result["command"], "runs": len(result["times"]),
            "median_s": "%.6f" % result["median"], "mean_s": "%.6f" % result["mean"],
            "stddev_s": "%.6f" % (result["stddev"] or 0), "min_s": "%.6f" % result["min"],
            "max_s": "%.6f" % result["max"], "load": load}


def hyperfine_csv(args, stamp):
    rows = []
    fs = fs_type(args.scratch)
    for i, path in enumerate(args.json):
        with open(path) as f:
            for r in json.load(f)["results"]:
                rows.append(csv_row(args.section, stamp, fs, args.archives, i + 1, r, args.load))
    write_csv(args.section, rows)


def scaling_block(args, stamp):
    """One table over every file system and count: per-archive medians and
    their ratios to the base command."""
    runs = []
    for entry in args.run:
        where, count, repeat, path = entry.split("::")
        with open(path) as f:
            results = json.load(f)["results"]
        runs.append((fs_type(where), int(count), int(repeat), {r["command"]: r for r in results}))
    names = list(runs[0][3].keys())
    others = [n for n in names if n != args.base]
    ratios = []
    for entry in args.ratio:
        fields = entry.split("::") + ["", ""]
        counts = {int(c) for c in fields[3].split(",") if c}
        ratios.append((fields[0], fields[1], fields[2], counts))

    out = ["Median time per archive in ms (the run's median divided by the number of archives), "
           "and ratios of the medians, each row one hyperfine run:", "",
           "| file system | archives | runs | " + " | ".join(names) + " | " +
           " | ".join("%s / %s" % (a, b) for a, b, _, _ in ratios) + " |",
           "|---|---:|---:|" + "---:|" * (len(names) + len(ratios))]
    verdicts = {}
    rows = []
    for fs, count, repeat, res in runs:
        cells = []
        for n in names:
            r = res[n]
            cells.append("%.2f" % (r["median"] * 1000 / count))
            rows.append(csv_row(args.section, stamp, fs, count, repeat, r, args.load))
        for a, b, limit, counts in ratios:
            v = res[a]["median"] / res[b]["median"]
            cells.append("%.2f" % v)
            if limit and (not counts or count in counts):
                verdicts.setdefault((a, b, limit, fs, count), []).append(v)
        out.append("| %s | %d | %d | %s |" % (fs, count, len(res[names[0]]["times"]), " | ".join(cells)))
    if verdicts:
        out += ["", "| target | file system | archives | ratios | verdict |", "|---|---|---:|---|---|"]
        for (a, b, limit, fs, count), values in verdicts.items():
            bound = float(limit.lstrip("<="))
            met = [v <= bound for v in values]
            verdict = "met" if all(met) else "missed" if not any(met) else "met in %d of %d" % (sum(met), len(met))
            out.append("| %s / %s ≤ %s | %s | %d | %s | %s |" % (
                a, b, limit.lstrip("<="), fs, count, ", ".join("%.2f" % v for v in values), verdict))
    write_csv(args.section, rows)
    return out


def replace_block(section, lines):
    begin = "<!-- bench:%s:begin -->" % section
    end = "<!-- bench:%s:end -->" % section
    text = open(RESULTS).read() if os.path.exists(RESULTS) else "# Benchmark results\n"
    block = begin + "\n" + "\n".join(lines) + "\n" + end
    if begin in text and end in text:
        head, rest = text.split(begin, 1)
        text = head + block + rest.split(end, 1)[1]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    with open(RESULTS, "w") as f:
        f.write(text)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kind", choices=["hyperfine", "rss", "scaling"])
    p.add_argument("--section", required=True)
    p.add_argument("--title", required=True)
    p.add_argument("--scratch", required=True)
    p.add_argument("--load", default="")
    p.add_argument("--json", action="append", default=[])
    p.add_argument("--ratio", action="append", default=[])
    p.add_argument("--warmup", type=int, default=int(os.environ.get("WARMUP", "2")))
    p.add_argument("--row", action="append", default=[])
    p.add_argument("--limit-kb", type=int, default=4096)
    p.add_argument("--apart", action="store_true", help="rows not held to the same peak")
    p.add_argument("--note", action="append", default=[])
    p.add_argument("--run", action="append", default=[])
    p.add_argument("--base", default="")
    p.add_argument("--archives", default="", help="archives per run, for the CSV")
    args = p.parse_args()

    stamp = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    lines = ["### " + args.title, ""]
    if args.kind == "hyperfine":
        lines += hyperfine_block(args)
        hyperfine_csv(args, stamp)
    elif args.kind == "scaling":
        lines += scaling_block(args, stamp)
    else:
        lines += rss_block(args)
    for note in args.note:
        lines += ["", note]
    lines += [""] + machine_lines(args)
    replace_block(args.section, lines)
    print("\n".join(lines))


RESULTS = os.environ.get("RESULTS", os.path.join(os.path.dirname(os.path.abspath(__file__)), "RESULTS.md"))
RESULTS_DIR = os.path.join(os.path.dirname(os.path.abspath(RESULTS)), "results")

if __name__ == "__main__":
    sys.exit(main())

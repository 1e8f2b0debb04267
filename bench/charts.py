#!/usr/bin/python3
"""Draws the SVG charts of bench/charts/ from the figures the benchmark
scripts recorded in bench/results/*.csv (Debian's python3-matplotlib):

  yelk_scaling.svg    yelk's time per archive against the directory's size,
                      one at a time, at once and the bare loop, on tmpfs and
                      on the disk (yelk-scaling.csv; yelk-scaling-before.csv,
                      the same for an earlier yelk, drawn dashed)
  yelk_parallel.svg   200 archives of one directory: the loop, yelk one at a
                      time and at once (yelk-parallel.csv; yelk-parallel-tmpfs.csv,
                      the same on tmpfs, below it)
  korvanel_floor.svg  korvanel's time over the floor of a safe strip, cached
                      and cold (korvanel-floor-*.csv, korvanel-cold*.csv)

  bench/charts.py     redraws every chart whose figures are there

Each chart draws the median of every repeat as a point and joins the
medians of the repeats' medians. The SVG files carry no date and stable
identifiers, so the same figures give the same files.
"""
import csv
import os
import statistics
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker  # noqa: E402

BENCH = os.path.dirname(os.path.abspath(__file__))
# Beside RESULTS.md (or the file $RESULTS names), as report.py writes them.
TOP = os.path.dirname(os.path.abspath(os.environ.get("RESULTS", os.path.join(BENCH, "RESULTS.md"))))
RESULTS = os.path.join(TOP, "results")
CHARTS = os.path.join(TOP, "charts")
METADATA = {"Date": None, "Creator": "bench/charts.py"}

plt.rcParams.update({"svg.hashsalt": "kit-bench", "svg.fonttype": "none", "font.size": 10,
                     "axes.grid": True, "grid.alpha": 0.3})

STYLE = {
    "bare loop": ("#555555", "s"),
    "yelk, one at a time": ("#1f77b4", "o"),
    "yelk at once": ("#d62728", "^"),
}


def read(name):
    path = os.path.join(RESULTS, name + ".csv")
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def dates(rows):
    return sorted({r["date"] for r in rows})


def save(fig, name):
    os.makedirs(CHARTS, exist_ok=True)
    path = os.path.join(CHARTS, name)
    fig.savefig(path, metadata=METADATA, bbox_inches="tight")
    plt.close(fig)
    print("wrote", path)


def per_archive(rows, fs, command):
    """{count: [ms per archive of each repeat]} of COMMAND on FS."""
    out = {}
    for r in rows:
        if r["fs"] == fs and r["command"] == command:
            n = int(r["archives"])
            out.setdefault(n, []).append(float(r["median_s"]) * 1000 / n)
    return out


def draw_scaling(ax, rows, fs, dashed=False, label_suffix=""):
    commands = []
    for r in rows:
        if r["command"] not in commands:
            commands.append(r["command"])
    for command in commands:
        points = per_archive(rows, fs, command)
        if not points:
            continue
        color, marker = STYLE.get(command, ("#2ca02c", "D"))
        counts = sorted(points)
        ax.plot(counts, [statistics.median(points[n]) for n in counts], color=color, marker=marker,
                linestyle="--" if dashed else "-", alpha=0.55 if dashed else 1.0,
                label=command + label_suffix)
        for n in counts:
            ax.scatter([n] * len(points[n]), points[n], color=color, marker=marker, s=12,
                       alpha=0.4 if dashed else 0.7)


def yelk_scaling():
    rows = read("yelk-scaling")
    before = read("yelk-scaling-before")
    if not rows:
        rows, before = before, []
    if not rows:
        return
    systems = []
    for r in rows:
        if r["fs"] not in systems:
            systems.append(r["fs"])
    fig, axes = plt.subplots(1, len(systems), figsize=(5.2 * len(systems), 4.2), squeeze=False)
    for ax, fs in zip(axes[0], systems):
        draw_scaling(ax, rows, fs)
        if before:
            draw_scaling(ax, [r for r in before if r["command"] != "bare loop"], fs, dashed=True,
                         label_suffix=" (%s)" % ", ".join(dates(before)))
        ax.set_xscale("log")
        counts = sorted({int(r["archives"]) for r in rows})
        ax.set_xticks(counts)
        ax.set_xticklabels([str(n) for n in counts])
        ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.set_ylim(bottom=0)
        ax.set_xlabel("ARC archives in the directory")
        ax.set_ylabel("ms per archive (median)")
        ax.set_title("on %s" % fs)
        ax.legend(fontsize=8)
    fig.suptitle("yelk converting ARC archives to ZIP: time per archive (%s)" % ", ".join(dates(rows)), y=1.02)
    save(fig, "yelk_scaling.svg")


def draw_parallel(ax, rows):
    commands = []
    for r in rows:
        if r["command"] not in commands:
            commands.append(r["command"])
    for i, command in enumerate(commands):
        seconds = [float(r["median_s"]) for r in rows if r["command"] == command]
        color, _ = STYLE.get(command, ("#2ca02c", "D"))
        ax.barh(i, statistics.median(seconds), color=color, alpha=0.8)
        ax.scatter(seconds, [i] * len(seconds), color="black", s=10, zorder=3)
        ax.text(max(seconds), i, "  %.2f s" % statistics.median(seconds), va="center", fontsize=9)
    loop = statistics.median(float(r["median_s"]) for r in rows if r["command"] == "bare loop")
    ax.axvline(0.15 * loop, color="#d62728", linestyle=":", label="target: 0.15 × the loop")
    ax.set_yticks(range(len(commands)))
    ax.set_yticklabels(commands)
    ax.invert_yaxis()
    ax.set_xlabel("seconds (median of each repeat, dots; bar: their median)")
    ax.set_title("%s ARC archives of one directory to ZIP on %s (%s)" % (
        rows[0]["archives"] or "?", rows[0]["fs"], ", ".join(dates(rows))), fontsize=10)
    ax.legend(fontsize=8, loc="lower right")


def yelk_parallel():
    sets = [rows for rows in (read("yelk-parallel"), read("yelk-parallel-tmpfs")) if rows]
    if not sets:
        return
    fig, axes = plt.subplots(len(sets), 1, figsize=(7.2, 3.0 * len(sets)), squeeze=False)
    for ax, rows in zip(axes[:, 0], sets):
        draw_parallel(ax, rows)
    fig.tight_layout()
    save(fig, "yelk_parallel.svg")


# The korvanel cases, in the order drawn: figures, label, target.
KORVANEL_CASES = [
    ("korvanel-floor-200m", "200 MiB, cached\n(scratch fs image)", 1.1),
    ("korvanel-floor-1g", "1 GiB, cached\n(scratch fs image)", 1.1),
    ("korvanel-floor-1g-xfs", "1 GiB, cached\nXFS, reflink", 1.1),
    ("korvanel-cold-cached", "1 GiB, 256 members\ncached, XFS", 1.1),
    ("korvanel-cold", "1 GiB, 256 members\ncold, XFS", 1.8),
]


def korvanel_floor():
    cases = []
    for name, label, target in KORVANEL_CASES:
        rows = read(name)
        if not rows:
            continue
        ratios, korvanel, floor = [], [], []
        for repeat in sorted({r["repeat"] for r in rows}):
            by = {r["command"]: float(r["median_s"]) for r in rows if r["repeat"] == repeat}
            if "korvanel" in by and "floor" in by:
                ratios.append(by["korvanel"] / by["floor"])
                korvanel.append(by["korvanel"] * 1000)
                floor.append(by["floor"] * 1000)
        if ratios:
            fs = rows[0]["fs"]
            cases.append((label.replace("scratch fs", fs), target, ratios, korvanel, floor, rows[0]["date"]))
    if not cases:
        return
    fig, ax = plt.subplots(figsize=(1.6 * len(cases) + 2.5, 4.2))
    for i, (label, target, ratios, korvanel, floor, _) in enumerate(cases):
        mid = statistics.median(ratios)
        ax.bar(i, mid, color="#1f77b4" if mid <= target else "#ff7f0e", alpha=0.8, width=0.6)
        ax.scatter([i] * len(ratios), ratios, color="black", s=12, zorder=3)
        ax.hlines(target, i - 0.35, i + 0.35, color="#d62728", linestyle=":")
        ax.text(i, max(ratios) + 0.05, "%.2f×\n%.0f / %.0f ms" % (
            mid, statistics.median(korvanel), statistics.median(floor)), ha="center", va="bottom", fontsize=8)
    ax.axhline(1.0, color="#555555", linewidth=1)
    ax.set_xticks(range(len(cases)))
    ax.set_xticklabels([c[0] for c in cases], fontsize=8)
    ax.set_ylim(0, max(max(max(c[2]) for c in cases), 2.0) * 1.3)
    ax.set_ylabel("korvanel / floor (ratio of medians)")
    ax.set_title("korvanel against the floor of a safe strip (1.0); dotted: the target\n(%s)" % ", ".join(
        sorted({c[5] for c in cases})), fontsize=10)
    save(fig, "korvanel_floor.svg")


def main():
    yelk_scaling()
    yelk_parallel()
    korvanel_floor()
    return 0


if __name__ == "__main__":
    sys.exit(main())

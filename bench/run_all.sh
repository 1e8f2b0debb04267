#!/usr/bin/env bash
# Every benchmark in turn; each writes its own block of bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")"
for script in korvanel_large.sh korvanel_small.sh korvanel_memory.sh korvanel_names.sh korvanel_xfs.sh korvanel_floor.sh korvanel_cold.sh yelk_convert.sh yelk_scaling.sh yelk_parallel.sh comspec_start.sh yelk_fanout.sh; do
    echo "== $script"
    bash "$script"
done
./charts.py

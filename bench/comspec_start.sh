#!/usr/bin/env bash
# comspec's start-up: `comspec /c true` (comspec starts, expands nothing,
# becomes /bin/true) against /bin/true alone and a C program that only
# returns, and `comspec --version` (comspec alone). The same comspec is
# linked again here against the shared C++ runtime, and with other link
# options, to show what each costs; the build itself is not changed.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_tools hyperfine cc c++ python3 findmnt
need_build
make_scratch
cd "$SCRATCH"

# Process starts take about a millisecond: many runs, and no shell between
# hyperfine and the program (-N).
START_RUNS=${START_RUNS:-300}

printf 'int main(void) { return 0; }\n' >stub.c
cc -O2 -o stub stub.c
objects=("$BUILD_DIR/interpreter/CMakeFiles/comspec.dir/comspec.cpp.o" "$BUILD_DIR/host/libdos_host.a")
for o in "${objects[@]}"; do [ -f "$o" ] || { echo "not built: $o" >&2; exit 2; }; done
c++ -o shared "${objects[@]}"
c++ -o shared-as-needed "${objects[@]}" -Wl,-O1,--as-needed
c++ -o shared-now "${objects[@]}" -Wl,-z,relro,-z,now
c++ -o static-runtime-now "${objects[@]}" -static-libstdc++ -static-libgcc -Wl,-z,relro,-z,now
for p in shared static-runtime-now; do [ "$(./$p --version)" = "$("$COMSPEC_PROGRAM" --version)" ]; done
if ldd "$COMSPEC_PROGRAM" | grep -q 'libstdc++'; then echo "comspec loads libstdc++" >&2; exit 1; fi
ldd shared | grep -q 'libstdc++'

load=$(load_now)
jsons=()
for r in $(seq 1 "$REPEATS"); do
    hyperfine --style basic -N --warmup 20 --runs "$START_RUNS" --export-json "start-$r.json" \
        -n 'C stub' "$SCRATCH/stub" \
        -n '/bin/true' /bin/true \
        -n 'comspec /c true' "$COMSPEC_PROGRAM /c true" \
        -n 'comspec --version' "$COMSPEC_PROGRAM --version" \
        -n 'shared C++ runtime: comspec /c true' "$SCRATCH/shared /c true" \
        -n 'shared C++ runtime: comspec --version' "$SCRATCH/shared --version" \
        -n 'shared, -Wl,-O1,--as-needed: comspec /c true' "$SCRATCH/shared-as-needed /c true" \
        -n 'shared, -z now: comspec /c true' "$SCRATCH/shared-now /c true" \
        -n 'as built, -z now: comspec /c true' "$SCRATCH/static-runtime-now /c true"
    jsons+=(--json "start-$r.json")
done

python3 "$BENCH_DIR/report.py" hyperfine --section comspec-start --warmup 20 \
    --title "comspec's start-up" \
    --scratch "$SCRATCH" --load "$load" "${jsons[@]}" \
    --ratio 'comspec --version::C stub::' \
    --ratio 'comspec /c true::/bin/true::' \
    --ratio 'shared C++ runtime: comspec --version::comspec --version::' \
    --ratio 'shared C++ runtime: comspec /c true::comspec /c true::' \
    --ratio 'shared, -Wl,-O1,--as-needed: comspec /c true::shared C++ runtime: comspec /c true::' \
    --ratio 'shared, -z now: comspec /c true::shared C++ runtime: comspec /c true::' \
    --ratio 'as built, -z now: comspec /c true::comspec /c true::' \
    --note "As built, comspec carries the parts of the C++ runtime that it uses (-static-libstdc++ -static-libgcc) and loads only the C library. The other comspec lines are the same objects linked here: with the shared C++ runtime as before, with -Wl,-O1,--as-needed, and with immediate binding (-z now) either way."

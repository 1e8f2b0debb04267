#!/usr/bin/env bash
# The kit at work on a bundled sample: installs what it runs (the build's
# prerequisites without the tests', zip, unzip, tar), builds the programs
# without the tests in build/demo, then, in a scratch directory that is
# removed afterwards,
#   1. makes ZIP archives with comments (real `zip -z`) and strips them with
#      korvanel, showing what it printed and what became of the archives;
#   2. converts two TAR archives to ZIP with yelk and examples/Yelk.Cfg.
#
#   bash examples/demo.sh
set -euo pipefail

kit=$(cd "$(dirname "$0")/.." && pwd)
build="$kit/build/demo"

"$kit/packaging/install-deps.sh" demo

step() { printf '\n=== %s\n\n' "$*"; }
indent() { sed 's/^/    /'; }

step "Building korvanel, yelk and comspec (without the tests)"
cd "$kit"
cmake -S "$kit" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target korvanel yelk comspec >/dev/null
echo "    built in $build"
korvanel="$build/stripper/korvanel"
yelk="$build/converter/yelk"
comspec="$build/interpreter/comspec"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# ---------------------------------------------------------------- korvanel
mkdir "$scratch/zips"
cd "$scratch/zips"
printf 'Minutes of the meeting of 12 March 1992.\n' > minutes.txt
seq 1 3000 > numbers.txt
zip -q notes.zip minutes.txt
printf 'Downloaded from the Gravel Bay board.\nCall us at night!\n' | zip -qz notes.zip
zip -q NUMBERS.ZIP numbers.txt
printf '%s\n' '*** uploaded by the archive kit crew ***' | zip -qz NUMBERS.ZIP
zip -q plain.zip minutes.txt
echo 'this is no archive' > broken.zip
touch -d '1992-03-12 10:00' notes.zip NUMBERS.ZIP plain.zip

step "Four files: three archives made by zip, two with a comment set by zip -z"
ls -l --time-style=long-iso -- *.zip *.ZIP | indent
for archive in notes.zip NUMBERS.ZIP; do
    echo "    comment of $archive:"
    unzip -zq "$archive" | sed 's/^/      | /'
done

step "korvanel '*.zip'   (the wildcard is korvanel's, so it is quoted)"
status=0
"$korvanel" '*.zip' | indent || status=$?
echo "    exit status: $status (1: BROKEN.ZIP is not a ZIP file; the three others went through)"

step "Afterwards: shorter by their comments, same dates and names, still whole"
ls -l --time-style=long-iso -- *.zip *.ZIP | indent
for archive in notes.zip NUMBERS.ZIP plain.zip; do
    printf '    %-12s comment: %-8s test: %s\n' "$archive" \
        "$( [ -z "$(unzip -zq "$archive")" ] && echo none || echo present)" \
        "$(unzip -tqq "$archive" >/dev/null && echo OK || echo FAILED)"
done

# -------------------------------------------------------------------- yelk
mkdir -p "$scratch/collection/source"
cd "$scratch/collection/source"
printf 'Read me first.\n' > readme.txt
seq 1 5000 > numbers.txt
printf 'Letters from the old board.\n' > letters.txt
tar cf ../OLD.TAR readme.txt numbers.txt
tar cf ../letters.tar letters.txt
cd ..
rm -r source
touch -d '1994-05-06 07:08' OLD.TAR
touch -d '1995-06-07 08:09' letters.tar

step "Two TAR archives to convert"
ls -l --time-style=long-iso | indent

step "COMSPEC=.../comspec YELK=$kit/examples yelk"
cat <<'EOF' | indent
yelk draws its report on the terminal and clears it as it goes; here it runs
without one (setsid), so the report comes as plain text on standard error.
EOF
echo
status=0
COMSPEC="$comspec" YELK="$kit/examples" setsid -w "$yelk" > "$scratch/yelk.log" 2>&1 || status=$?
indent < "$scratch/yelk.log"
echo "    exit status: $status"

step "Afterwards: ZIP archives with the old dates, the TAR archives gone"
ls -l --time-style=long-iso | indent
unzip -l OLD.ZIP | indent

[ "$status" -eq 0 ]

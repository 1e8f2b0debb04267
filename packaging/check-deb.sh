#!/usr/bin/env bash
# Builds the kit's Debian package from a build directory, installs it the way
# a user would (apt-get install ./FILE.deb), runs the installed korvanel and
# yelk on samples, renders the installed manual pages, removes the package and
# checks that nothing of it is left. Exits non-zero on the first failure.
#
#   packaging/check-deb.sh [BUILD_DIR]     (default build/default; as root)
#
# An archive-kit package that is already installed is removed first.
set -euo pipefail

kit=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$kit/build/default}" && pwd)
package=archive-kit
export DEBIAN_FRONTEND=noninteractive
# Wait for another apt or dpkg run to finish rather than fail on its lock.
apt_get() { apt-get -o DPkg::Lock::Timeout=300 "$@"; }

fail() { echo "check-deb: FAIL: $*" >&2; exit 1; }
ok() { echo "check-deb: ok: $*"; }

installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ]; }

# The Debian package that holds an installed program (usrmerge: /usr/bin/tar
# is recorded as /bin/tar).
package_of() {
    local path
    path=$(command -v "$1") || return 1
    { dpkg -S "$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null; } | head -n 1 | cut -d: -f1
}

[ "$(id -u)" -eq 0 ] || fail "run as root: the package is installed with apt-get"
[ -f "$build/CMakeCache.txt" ] || fail "$build is no configured build directory (cmake --preset default)"
for tool in cpack dpkg-shlibdeps apt-get readelf zip unzip tar groff man setsid; do
    command -v "$tool" >/dev/null || fail "$tool is missing"
done

scratch=$(mktemp -d)
cleanup() {
    cd /
    rm -rf "$scratch"
    if installed; then apt_get remove -y -qq "$package" >/dev/null || true; fi
}
trap cleanup EXIT

# ------------------------------------------------------------ build the .deb
cmake --build "$build" >/dev/null
rm -f "$build/${package}"_*.deb
(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack -G DEB"
debs=("$build/${package}"_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one ${package}_*.deb in $build"
deb=${debs[0]}
ok "built $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
suggests=$(dpkg-deb -f "$deb" Suggests)
[[ "$depends" == *libstdc++6* ]] || fail "Depends lacks libstdc++6: $depends"
if readelf -d "$build/converter/yelk" | grep -q 'libzip\.so'; then
    [[ "$depends" == *libzip4* ]] || fail "yelk links libzip, Depends lacks libzip4: $depends"
fi
if readelf -d "$build/converter/yelk" | grep -q 'libarchive\.so'; then
    [[ "$depends" == *libarchive13* ]] || fail "yelk links libarchive, Depends lacks libarchive13: $depends"
fi
if readelf -d "$build/converter/yelk" | grep -q 'libz\.so'; then
    [[ "$depends" == *zlib1g* ]] || fail "yelk links zlib, Depends lacks zlib1g: $depends"
fi
# Every archiver that the example configuration runs is suggested.
while IFS= read -r line; do
    line=${line%$'\r'}
    program=$(printf '%s' "${line:3:25}" | awk '{print $1}')
    [ -n "$program" ] || continue
    owner=$(package_of "$program") || fail "$program (examples/Yelk.Cfg) is not installed, so its package is unknown"
    [[ ", $suggests," == *", $owner,"* ]] || fail "Suggests lacks $owner (for $program): $suggests"
done < "$kit/examples/Yelk.Cfg"
ok "Depends: $depends"
ok "Suggests: $suggests"

# ---------------------------------------------------------- install it
if installed; then apt_get remove -y -qq "$package" >/dev/null; fi
apt_get install -y -q "$deb" || fail "apt-get install $deb"
installed || fail "$package is not installed after apt-get install"
files=(/usr/bin/korvanel /usr/bin/yelk /usr/bin/comspec
       /usr/share/man/man1/korvanel.1 /usr/share/man/man1/yelk.1 /usr/share/man/man1/comspec.1
       /usr/share/archive-kit/Yelk.Cfg /usr/share/doc/archive-kit/README.md)
for f in "${files[@]}"; do
    [ -f "$f" ] || fail "$f was not installed (does /etc/dpkg/dpkg.cfg.d exclude it?)"
done
ok "installed ${#files[@]} files"

# ---------------------------------------------------------- korvanel
mkdir "$scratch/zips"
cd "$scratch/zips"
printf 'a sample member\n' > sample.txt
zip -q sample.zip sample.txt
comment='Sample comment set by zip -z'
printf '%s\n' "$comment" | zip -qz sample.zip
touch -d '2001-02-03 04:05:06' sample.zip
grep -q "$comment" sample.zip || fail "zip -z did not set the comment"
size_before=$(stat -c %s sample.zip)
status=0
out=$(/usr/bin/korvanel sample) || status=$?
[ "$status" -eq 0 ] || fail "korvanel exited $status: $out"
[[ "$out" == *"ZIP File: SAMPLE.ZIP  striping comment"* ]] || fail "korvanel printed: $out"
[ -f sample.zip ] || fail "korvanel lost sample.zip (name on disk kept)"
! grep -q "$comment" sample.zip || fail "the comment is still in sample.zip"
[ "$(stat -c %s sample.zip)" -lt "$size_before" ] || fail "sample.zip did not shrink"
[ "$(stat -c %Y sample.zip)" = "$(date -d '2001-02-03 04:05:06' +%s)" ] || fail "sample.zip lost its date"
unzip -tqq sample.zip >/dev/null || fail "sample.zip does not test whole after korvanel"
[ "$(unzip -p sample.zip sample.txt)" = 'a sample member' ] || fail "sample.zip's member changed"
ok "/usr/bin/korvanel stripped a comment made by zip -z"

# ---------------------------------------------------------- yelk
mkdir -p "$scratch/convert/source"
cd "$scratch/convert/source"
printf 'Read me first.\n' > readme.txt
seq 1 2000 > numbers.txt
tar cf ../OLD.TAR readme.txt numbers.txt
cd ..
touch -d '1994-05-06 07:08:10' OLD.TAR
status=0
COMSPEC=/usr/bin/comspec YELK=/usr/share/archive-kit setsid -w /usr/bin/yelk > yelk.log 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "yelk exited $status: $(cat yelk.log)"
grep -q 'Converting OLD.TAR to OLD.ZIP' yelk.log || fail "no Converting line: $(cat yelk.log)"
grep -q 'yelk converted 1 file(s), saving you' yelk.log || fail "summary: $(cat yelk.log)"
[ ! -e OLD.TAR ] || fail "OLD.TAR is still there"
[ ! -e WORK_DIR ] && [ ! -e Work_Dir ] || fail "WORK_DIR was left behind"
[ -f OLD.ZIP ] || fail "no OLD.ZIP"
for member in readme.txt numbers.txt; do
    unzip -p OLD.ZIP "$member" | cmp -s - "source/$member" || fail "OLD.ZIP's $member differs"
done
[ "$(unzip -Z1 OLD.ZIP | sort | tr '\n' ' ')" = 'numbers.txt readme.txt ' ] || fail "OLD.ZIP holds: $(unzip -Z1 OLD.ZIP)"
[ "$(stat -c %Y OLD.ZIP)" = "$(date -d '1994-05-06 07:08:10' +%s)" ] || fail "OLD.ZIP lacks OLD.TAR's date"
ok "/usr/bin/yelk converted a TAR archive to ZIP with COMSPEC=/usr/bin/comspec"

# ---------------------------------------------------------- manual pages
for page in korvanel yelk comspec; do
    file=/usr/share/man/man1/$page.1
    warnings=$(groff -man -Tutf8 -ww -z "$file" 2>&1) || fail "groff failed on $file"
    [ -z "$warnings" ] || fail "groff warns on $file: $warnings"
    warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null) || fail "man -l failed on $file"
    [ -z "$warnings" ] || fail "man -l warns on $file: $warnings"
    MANWIDTH=80 man -l "$file" | grep -q "^NAME" || fail "man -l $file shows no NAME section"
    man -aw "$page" | grep -qx "$file" || fail "man does not find $page as $file"
done
ok "manual pages render without warnings"

# ---------------------------------------------------------- remove it
apt_get remove -y -q "$package" || fail "apt-get remove $package"
! installed || fail "$package is still installed"
for f in "${files[@]}" /usr/share/archive-kit /usr/share/doc/archive-kit; do
    [ ! -e "$f" ] || fail "$f is left after apt-get remove"
done
ok "apt-get remove $package left nothing behind"

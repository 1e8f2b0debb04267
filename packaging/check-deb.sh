#!/usr/bin/env bash
# Checks the kit's Debian packages as a Debian maintainer and a user would:
# builds the source package and the binaries with packaging/build-deb.sh
# into DIR (unless DIR holds them already), runs lintian --pedantic on the
# source and the binaries (an error, a warning or a pedantic tag that no
# override explains fails), checks the hardening of the programs and the
# package's relations, installs it the way a user would (apt-get install
# ./FILE.deb), runs the as-installed test of debian/tests (through
# autopkgtest on this machine when it is installed, else directly), runs the
# installed korvanel and yelk on samples, yelk also with nothing set (the
# system configuration and the installed comspec), renders the installed
# manual pages, removes and purges the package and checks that nothing of it
# is left. Exits non-zero on a failure.
#
#   packaging/check-deb.sh [DIR]     (default build/deb; as root)
#
# An archive-kit package that is already installed is purged first.
set -euo pipefail

kit=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$kit/build/deb}
package=archive-kit
export DEBIAN_FRONTEND=noninteractive
# Wait for another apt or dpkg run to finish rather than fail on its lock.
apt_get() { apt-get -o DPkg::Lock::Timeout=300 "$@"; }

fail() { echo "check-deb: FAIL: $*" >&2; exit 1; }
ok() { echo "check-deb: ok: $*"; }

installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ]; }
known() { dpkg-query -W "$package" >/dev/null 2>&1 && [ "$(dpkg-query -W -f='${db:Status-Status}' "$package")" != not-installed ]; }
essential() { [ "$(dpkg-query -W -f='${Essential}' "$1" 2>/dev/null)" = yes ]; }

# The Debian package that holds an installed program (usrmerge: /usr/bin/tar
# is recorded as /bin/tar).
package_of() {
    local path
    path=$(command -v "$1") || return 1
    { dpkg -S "$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null; } | head -n 1 | cut -d: -f1
}

[ "$(id -u)" -eq 0 ] || fail "run as root: the package is installed with apt-get"
for tool in dpkg-buildpackage dpkg-parsechangelog lintian apt-get readelf zip unzip tar groff man setsid; do
    command -v "$tool" >/dev/null || fail "$tool is missing"
done

scratch=$(mktemp -d)
cleanup() {
    cd /
    rm -rf "$scratch"
    if known; then apt_get purge -y -qq "$package" >/dev/null || true; fi
}
trap cleanup EXIT

# ------------------------------------------------------ build the packages
version=$(dpkg-parsechangelog -l "$kit/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
mkdir -p "$build"
build=$(cd "$build" && pwd)
changes=$build/${package}_${version}_$arch.changes
if [ ! -f "$changes" ]; then
    "$kit/packaging/build-deb.sh" "$build" -F >/dev/null || fail "packaging/build-deb.sh $build -F"
fi
deb=$build/${package}_${version}_$arch.deb
dbgsym=$build/${package}-dbgsym_${version}_$arch.deb
dsc=$build/${package}_$version.dsc
for f in "$changes" "$deb" "$dbgsym" "$dsc"; do
    [ -f "$f" ] || fail "no $(basename "$f") in $build"
done
ok "built $(basename "$dsc"), $(basename "$deb") and $(basename "$dbgsym")"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version) is not $version"
project_version=$(sed -n 's/^project([^)]* VERSION \([0-9.]*\).*/\1/p' "$kit/CMakeLists.txt")
[ "${version%-*}" = "$project_version" ] || fail "package version $version is not the project's $project_version"

# ---------------------------------------------------------- lintian
status=0
report=$(lintian --pedantic -I --fail-on error,warning,pedantic "$changes" 2>&1) || status=$?
report=$(printf '%s\n' "$report" | grep -v '^running with root privileges is not recommended!$' || true)
[ -z "$report" ] || printf '%s\n' "$report" | sed 's/^/check-deb: lintian: /'
[ "$status" -eq 0 ] || fail "lintian reports errors, warnings or pedantic tags (exit $status)"
ok "lintian --pedantic on the source and the binaries: no error, warning or pedantic tag"

# ---------------------------------------------------------- hardening
unpacked=$scratch/unpacked
dpkg-deb -x "$deb" "$unpacked"
for binary in "$unpacked"/usr/bin/korvanel "$unpacked"/usr/bin/yelk "$unpacked"/usr/libexec/archive-kit/comspec; do
    program=$(basename "$binary")
    [ -f "$binary" ] || fail "the package lacks ${binary#"$unpacked"}"
    # Captured first: grep -q ending early would fail the pipe.
    header=$(readelf -h "$binary"); segments=$(readelf -lW "$binary")
    dynamic=$(readelf -dW "$binary"); symbols=$(readelf --dyn-syms -W "$binary")
    grep -q 'Type:[[:space:]]*DYN' <<<"$header" || fail "$program is not a position-independent executable"
    grep -q GNU_RELRO <<<"$segments" || fail "$program has no RELRO segment"
    grep -q 'BIND_NOW' <<<"$dynamic" || fail "$program is not linked with -z now"
    grep -q ' __stack_chk_fail@' <<<"$symbols" || fail "$program has no stack protector"
    grep -Eq ' __[a-z]+_chk@' <<<"$symbols" || fail "$program calls no fortified function"
    # Nothing of the build: no build directory or source path in the
    # program (the debug symbols are in the dbgsym package).
    ! grep -aqF "$build" "$binary" || fail "$program holds the build path $build"
    ! grep -aqF "$kit" "$binary" || fail "$program holds the source path $kit"
done
ok "korvanel, yelk and comspec: PIE, full RELRO, stack protector, _FORTIFY_SOURCE, no build path"
contents=$(dpkg-deb -c "$deb")
! grep -Eq ' \./usr/(s?bin|games)/comspec$' <<<"$contents" || fail "comspec is on PATH"
contents=$(dpkg-deb -c "$dbgsym")
grep -q '/usr/lib/debug/\.build-id/.*\.debug$' <<<"$contents" || fail "the dbgsym package holds no debug symbols"

depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
suggests=$(dpkg-deb -f "$deb" Suggests)
[[ "$depends" == *libstdc++6* ]] || fail "Depends lacks libstdc++6: $depends"
yelk_dynamic=$(readelf -d "$unpacked/usr/bin/yelk")
for pair in libzip.so:libzip4 libarchive.so:libarchive13 libz.so:zlib1g libtinfo.so:libtinfo6; do
    if grep -q "${pair%%:*}" <<<"$yelk_dynamic"; then
        [[ "$depends" == *"${pair#*:}"* ]] || fail "yelk links ${pair%%:*}, Depends lacks ${pair#*:}: $depends"
    fi
done
# Every archiver that the example configuration runs is recommended, unless
# its package is essential (always there); no relation names an essential
# package.
while IFS= read -r line; do
    line=${line%$'\r'}
    program=$(printf '%s' "${line:3:25}" | awk '{print $1}')
    [ -n "$program" ] || continue
    owner=$(package_of "$program") || fail "$program (examples/Yelk.Cfg) is not installed, so its package is unknown"
    essential "$owner" && continue
    [[ ", $recommends," == *", $owner,"* ]] || fail "Recommends lacks $owner (for $program): $recommends"
done < <(cat "$kit/examples/Yelk.Cfg" "$kit/examples/Download.cfg")
for relation in "$depends" "$recommends" "$suggests"; do
    for name in $(printf '%s' "$relation" | tr ',|' '\n\n' | sed 's/(.*)//' | awk '{print $1}'); do
        ! essential "$name" || fail "the package names the essential $name: $relation"
    done
done
ok "Depends: $depends"
ok "Recommends: $recommends"
ok "Suggests: $suggests"
[ "$(dpkg-deb -I "$deb" conffiles | sort)" = "$(printf '/etc/archive-kit/Download.cfg\n/etc/archive-kit/Lzh.cfg\n/etc/archive-kit/Yelk.Cfg')" ] ||
    fail "the package's conffiles are not /etc/archive-kit/Yelk.Cfg, Download.cfg and Lzh.cfg"

# ---------------------------------------------------------- install it
if known; then apt_get purge -y -qq "$package" >/dev/null; fi
apt_get install -y -q "$deb" || fail "apt-get install $deb"
installed || fail "$package is not installed after apt-get install"
files=(/usr/bin/korvanel /usr/bin/yelk /usr/libexec/archive-kit/comspec
       /usr/share/man/man1/korvanel.1.gz /usr/share/man/man1/yelk.1.gz /usr/share/man/man1/comspec.1.gz
       /usr/share/archive-kit/Yelk.Cfg /usr/share/archive-kit/Download.cfg /usr/share/archive-kit/Lzh.cfg
       /usr/share/doc/archive-kit/README.md.gz
       /usr/share/doc/archive-kit/copyright /usr/share/doc/archive-kit/changelog.gz
       /usr/share/doc/archive-kit/changelog.Debian.gz)
for f in "${files[@]}"; do
    [ -f "$f" ] || fail "$f was not installed (does /etc/dpkg/dpkg.cfg.d exclude it?)"
done
cmp -s /etc/archive-kit/Yelk.Cfg "$kit/examples/Yelk.Cfg" || fail "/etc/archive-kit/Yelk.Cfg is not examples/Yelk.Cfg"
cmp -s /etc/archive-kit/Download.cfg "$kit/examples/Download.cfg" || fail "/etc/archive-kit/Download.cfg is not examples/Download.cfg"
cmp -s /etc/archive-kit/Lzh.cfg "$kit/examples/Lzh.cfg" || fail "/etc/archive-kit/Lzh.cfg is not examples/Lzh.cfg"
dpkg-query -W -f='${Conffiles}\n' "$package" | grep -q '^ /etc/archive-kit/Yelk.Cfg ' ||
    fail "dpkg does not know /etc/archive-kit/Yelk.Cfg as a conffile"
ok "installed ${#files[@]} files and the conffile /etc/archive-kit/Yelk.Cfg"

# ------------------------------------------------ the as-installed test
# autopkgtest runs debian/tests on this machine (its null runner) against
# the package just installed; without autopkgtest the test runs directly,
# its dependencies installed the same way.
if command -v autopkgtest >/dev/null; then
    status=0
    # Its apt-get and dpkg runs wait for another's lock too.
    printf 'DPkg::Lock::Timeout "300";\n' > "$scratch/apt.conf"
    APT_CONFIG=$scratch/apt.conf autopkgtest "$deb" "$dsc" -- null >"$scratch/autopkgtest.log" 2>&1 || status=$?
    sed 's/^/check-deb: autopkgtest: /' "$scratch/autopkgtest.log" | tail -n 20
    [ "$status" -eq 0 ] || fail "autopkgtest exited $status"
    ok "autopkgtest ran debian/tests against the installed package"
else
    deps=$(sed -n 's/^Depends:[[:space:]]*//p' "$kit/debian/tests/control" | tr ',' '\n' | sed 's/[[:space:]]//g' | grep -v '^@$')
    # shellcheck disable=SC2086
    apt_get install -y -qq --no-install-recommends $deps >/dev/null || fail "apt-get install $deps"
    AUTOPKGTEST_TMP=$(mktemp -d -p "$scratch") sh "$kit/debian/tests/smoke" || fail "debian/tests/smoke"
    ok "debian/tests/smoke (autopkgtest is not installed) against the installed package"
fi
installed || fail "$package is not installed after its test"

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
# A TAR archive in a fresh directory $scratch/$1, converted by the installed
# yelk run there with the environment `env` is given ($2...), without a
# terminal.
convert_tar() {
    local where=$scratch/$1
    shift
    mkdir -p "$where/source"
    cd "$where/source"
    printf 'Read me first.\n' > readme.txt
    seq 1 2000 > numbers.txt
    tar cf ../OLD.TAR readme.txt numbers.txt
    cd ..
    touch -d '1994-05-06 07:08:10' OLD.TAR
    status=0
    env "$@" setsid -w /usr/bin/yelk > yelk.log 2>&1 || status=$?
    [ "$status" -eq 0 ] || { echo "yelk exited $status: $(cat yelk.log)"; return 1; }
    check_converted
}

check_converted() {
    grep -q 'Converting OLD.TAR to OLD.ZIP' yelk.log || { echo "no Converting line: $(cat yelk.log)"; return 1; }
    grep -q 'yelk converted 1 file(s), saving you' yelk.log || { echo "summary: $(cat yelk.log)"; return 1; }
    [ ! -e OLD.TAR ] || { echo "OLD.TAR is still there: $(cat yelk.log)"; return 1; }
    [ ! -e WORK_DIR ] && [ ! -e Work_Dir ] || { echo "WORK_DIR was left behind"; return 1; }
    [ -f OLD.ZIP ] || { echo "no OLD.ZIP: $(cat yelk.log)"; return 1; }
    for member in readme.txt numbers.txt; do
        unzip -p OLD.ZIP "$member" | cmp -s - "source/$member" || { echo "OLD.ZIP's $member differs"; return 1; }
    done
    [ "$(unzip -Z1 OLD.ZIP | sort | tr '\n' ' ')" = 'numbers.txt readme.txt ' ] || { echo "OLD.ZIP holds: $(unzip -Z1 OLD.ZIP)"; return 1; }
    [ "$(stat -c %Y OLD.ZIP)" = "$(date -d '1994-05-06 07:08:10' +%s)" ] || { echo "OLD.ZIP lacks OLD.TAR's date"; return 1; }
}

why=$(convert_tar named COMSPEC=/usr/libexec/archive-kit/comspec YELK=/etc/archive-kit) || fail "$why"
ok "/usr/bin/yelk converted a TAR archive to ZIP with COMSPEC=/usr/libexec/archive-kit/comspec YELK=/etc/archive-kit"

# Right after installing, with neither YELK nor COMSPEC set: the system
# configuration and the installed comspec. A failure here is reported at
# the end, after the other checks have run.
late_failure=
if why=$(convert_tar unset -u YELK -u COMSPEC); then
    ok "/usr/bin/yelk converted a TAR archive to ZIP with neither YELK nor COMSPEC set"
else
    late_failure="yelk with neither YELK nor COMSPEC set: $why"
    echo "check-deb: FAIL: $late_failure" >&2
fi

# ---------------------------------------------------------- manual pages
for page in korvanel yelk comspec; do
    file=/usr/share/man/man1/$page.1.gz
    zcat "$file" | grep -q "^\.TH .* \"archive kit $project_version\" " || fail "$file does not carry the version $project_version"
    ! zcat "$file" | grep -aqF -e "$build" -e "$kit" || fail "$file holds a build or source path"
    warnings=$(zcat "$file" | groff -man -Tutf8 -ww -z 2>&1) || fail "groff failed on $file"
    [ -z "$warnings" ] || fail "groff warns on $file: $warnings"
    warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null) || fail "man -l failed on $file"
    [ -z "$warnings" ] || fail "man -l warns on $file: $warnings"
    MANWIDTH=80 man -l "$file" | grep -q "^NAME" || fail "man -l $file shows no NAME section"
    man -aw "$page" | grep -qx "$file" || fail "man does not find $page as $file"
done
ok "manual pages render without warnings, carry the version $project_version and no build path"

# ---------------------------------------------------------- remove it
apt_get remove -y -q "$package" || fail "apt-get remove $package"
! installed || fail "$package is still installed"
for f in "${files[@]}" /usr/share/archive-kit /usr/share/doc/archive-kit; do
    [ ! -e "$f" ] || fail "$f is left after apt-get remove"
done
# A removed package keeps its configuration until it is purged.
[ -f /etc/archive-kit/Yelk.Cfg ] || fail "apt-get remove deleted the conffile /etc/archive-kit/Yelk.Cfg"
apt_get purge -y -q "$package" || fail "apt-get purge $package"
! known || fail "dpkg still knows $package after apt-get purge"
[ ! -e /etc/archive-kit ] || fail "/etc/archive-kit is left after apt-get purge"
ok "apt-get remove $package left only its configuration, apt-get purge nothing"

[ -z "$late_failure" ] || fail "$late_failure"

#!/usr/bin/env bash
# Builds the kit's Debian package with packaging/build-deb.sh (a build
# directory of its own, prefix /usr, hardening flags), runs lintian on it
# (any error or warning fails), checks the hardening of its programs and its
# relations, installs it the way a user would (apt-get install ./FILE.deb),
# runs the installed korvanel and yelk on samples, yelk also with nothing
# set (the system configuration and the installed comspec), renders the
# installed manual pages, removes and purges the package and checks that
# nothing of it is left. Exits non-zero on a failure.
#
#   packaging/check-deb.sh [BUILD_DIR]     (default build/deb; as root)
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
for tool in cmake cpack dpkg-buildflags dpkg-shlibdeps lintian apt-get readelf zip unzip tar groff man setsid; do
    command -v "$tool" >/dev/null || fail "$tool is missing"
done

scratch=$(mktemp -d)
cleanup() {
    cd /
    rm -rf "$scratch"
    if known; then apt_get purge -y -qq "$package" >/dev/null || true; fi
}
trap cleanup EXIT

# ------------------------------------------------------------ build the .deb
deb=$("$kit/packaging/build-deb.sh" "$build" | tail -n 1) || fail "packaging/build-deb.sh $build"
[ -f "$deb" ] || fail "packaging/build-deb.sh made no package: $deb"
build=$(cd "$build" && pwd)
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")  # apt-get takes a file only as a path
ok "built $(basename "$deb")"
version=$(dpkg-deb -f "$deb" Version)
project_version=$(sed -n 's/^project([^)]* VERSION \([0-9.]*\).*/\1/p' "$kit/CMakeLists.txt")
[ "$version" = "$project_version" ] || fail "package version $version is not the project's $project_version"

# ---------------------------------------------------------- lintian
status=0
report=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || status=$?
[ -z "$report" ] || printf '%s\n' "$report" | sed 's/^/check-deb: lintian: /'
[ "$status" -eq 0 ] || fail "lintian reports errors or warnings (exit $status)"
ok "lintian: no error, no warning"

# ---------------------------------------------------------- hardening
unpacked=$scratch/unpacked
dpkg-deb -x "$deb" "$unpacked"
for program in korvanel yelk comspec; do
    binary=$unpacked/usr/bin/$program
    # Captured first: grep -q ending early would fail the pipe.
    header=$(readelf -h "$binary"); segments=$(readelf -lW "$binary")
    dynamic=$(readelf -dW "$binary"); symbols=$(readelf --dyn-syms -W "$binary")
    grep -q 'Type:[[:space:]]*DYN' <<<"$header" || fail "$program is not a position-independent executable"
    grep -q GNU_RELRO <<<"$segments" || fail "$program has no RELRO segment"
    grep -q 'BIND_NOW' <<<"$dynamic" || fail "$program is not linked with -z now"
    grep -q ' __stack_chk_fail@' <<<"$symbols" || fail "$program has no stack protector"
    grep -Eq ' __[a-z]+_chk@' <<<"$symbols" || fail "$program calls no fortified function"
done
ok "korvanel, yelk and comspec: PIE, full RELRO, stack protector, _FORTIFY_SOURCE"

depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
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
[ "$(dpkg-deb -I "$deb" conffiles)" = "$(printf '/etc/archive-kit/Yelk.Cfg\n/etc/archive-kit/Download.cfg')" ] ||
    fail "the package's conffiles are not /etc/archive-kit/Yelk.Cfg and Download.cfg"

# ---------------------------------------------------------- install it
if known; then apt_get purge -y -qq "$package" >/dev/null; fi
apt_get install -y -q "$deb" || fail "apt-get install $deb"
installed || fail "$package is not installed after apt-get install"
files=(/usr/bin/korvanel /usr/bin/yelk /usr/bin/comspec
       /usr/share/man/man1/korvanel.1.gz /usr/share/man/man1/yelk.1.gz /usr/share/man/man1/comspec.1.gz
       /usr/share/archive-kit/Yelk.Cfg /usr/share/archive-kit/Download.cfg /usr/share/doc/archive-kit/README.md
       /usr/share/doc/archive-kit/copyright /usr/share/doc/archive-kit/changelog.gz)
for f in "${files[@]}"; do
    [ -f "$f" ] || fail "$f was not installed (does /etc/dpkg/dpkg.cfg.d exclude it?)"
done
cmp -s /etc/archive-kit/Yelk.Cfg "$kit/examples/Yelk.Cfg" || fail "/etc/archive-kit/Yelk.Cfg is not examples/Yelk.Cfg"
cmp -s /etc/archive-kit/Download.cfg "$kit/examples/Download.cfg" || fail "/etc/archive-kit/Download.cfg is not examples/Download.cfg"
dpkg-query -W -f='${Conffiles}\n' "$package" | grep -q '^ /etc/archive-kit/Yelk.Cfg ' ||
    fail "dpkg does not know /etc/archive-kit/Yelk.Cfg as a conffile"
ok "installed ${#files[@]} files and the conffile /etc/archive-kit/Yelk.Cfg"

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

why=$(convert_tar named COMSPEC=/usr/bin/comspec YELK=/etc/archive-kit) || fail "$why"
ok "/usr/bin/yelk converted a TAR archive to ZIP with COMSPEC=/usr/bin/comspec YELK=/etc/archive-kit"

# Right after installing, with neither YELK nor COMSPEC set: the system
# configuration and the comspec beside yelk. A failure here is reported at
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
    zcat "$file" | grep -q "^\.TH .* \"archive kit $version\" " || fail "$file does not carry the version $version"
    warnings=$(zcat "$file" | groff -man -Tutf8 -ww -z 2>&1) || fail "groff failed on $file"
    [ -z "$warnings" ] || fail "groff warns on $file: $warnings"
    warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null) || fail "man -l failed on $file"
    [ -z "$warnings" ] || fail "man -l warns on $file: $warnings"
    MANWIDTH=80 man -l "$file" | grep -q "^NAME" || fail "man -l $file shows no NAME section"
    man -aw "$page" | grep -qx "$file" || fail "man does not find $page as $file"
done
ok "manual pages render without warnings and carry the version $version"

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

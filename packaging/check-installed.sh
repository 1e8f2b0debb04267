#!/usr/bin/env bash
# The part of packaging/check-deb.sh that installs the package, uses it and
# removes it again. check-deb.sh runs it as root inside the throwaway
# chroot it makes, with what it needs copied to /check there; it refuses to
# run anywhere else, so that it never installs or purges a package on a
# machine of its own.
#
#   check-installed.sh install                        apt-get install the .deb
#   check-installed.sh smoke                          debian/tests/smoke, run
#                                                     directly (no autopkgtest)
#   check-installed.sh try VERSION BUILD_DIR KIT_DIR  run korvanel and yelk on
#                                                     samples, render the manual
#                                                     pages, remove and purge
#
# VERSION is the project's version, which the manual pages carry; BUILD_DIR
# and KIT_DIR are the build and source paths that no installed file may
# hold.
set -euo pipefail

check=/check
package=archive-kit
export DEBIAN_FRONTEND=noninteractive

fail() { echo "check-deb: FAIL: $*" >&2; exit 1; }
ok() { echo "check-deb: ok: $*"; }

[ -f "$check/made-by-check-deb" ] && [ "$(id -u)" -eq 0 ] ||
    fail "$0 runs only inside the chroot that packaging/check-deb.sh makes"

installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ]; }
known() { dpkg-query -W "$package" >/dev/null 2>&1 && [ "$(dpkg-query -W -f='${db:Status-Status}' "$package")" != not-installed ]; }

# apt-get with its output in a log, the end of which is shown on a failure
# (without the lines naming what it fetched from where).
apt_get() {
    local log=$check/apt.log
    if ! apt-get "$@" >"$log" 2>&1; then
        grep -Ev '^(Get|Hit|Ign):' "$log" | tail -n 30 | sed 's/^/check-deb: apt-get: /' >&2
        return 1
    fi
}

# Every file of the package that must be installed, and be gone once it is
# removed.
files=(/usr/bin/korvanel /usr/bin/yelk /usr/libexec/archive-kit/comspec
       /usr/share/man/man1/korvanel.1.gz /usr/share/man/man1/yelk.1.gz /usr/share/man/man1/comspec.1.gz
       /usr/share/archive-kit/Yelk.Cfg /usr/share/archive-kit/Download.cfg /usr/share/archive-kit/Lzh.cfg
       /usr/share/doc/archive-kit/README.md.gz
       /usr/share/doc/archive-kit/copyright /usr/share/doc/archive-kit/changelog.gz
       /usr/share/doc/archive-kit/changelog.Debian.gz)

install_package() {
    local deb config
    deb=$(echo "$check"/${package}_*.deb)
    [ -f "$deb" ] || fail "no $package .deb in $check"
    ! known || fail "$package is already known to dpkg in a new chroot"
    # As a user would, with the recommended archivers.
    apt_get install -y "$deb" || fail "apt-get install $(basename "$deb")"
    installed || fail "$package is not installed after apt-get install"
    for f in "${files[@]}"; do
        [ -f "$f" ] || fail "$f was not installed"
    done
    for config in Yelk.Cfg Download.cfg Lzh.cfg; do
        cmp -s "/etc/archive-kit/$config" "$check/examples/$config" ||
            fail "/etc/archive-kit/$config is not examples/$config"
    done
    dpkg-query -W -f='${Conffiles}\n' "$package" | grep -q '^ /etc/archive-kit/Yelk.Cfg ' ||
        fail "dpkg does not know /etc/archive-kit/Yelk.Cfg as a conffile"
    ok "apt-get installed ${#files[@]} files and the conffile /etc/archive-kit/Yelk.Cfg"
}

# debian/tests/smoke against the installed package, its dependencies
# installed the same way, for a host without autopkgtest.
smoke() {
    local deps
    deps=$(sed -n 's/^Depends:[[:space:]]*//p' "$check/tests/control" | tr ',' '\n' | sed 's/[[:space:]]//g' | grep -v '^@$')
    # shellcheck disable=SC2086
    apt_get install -y --no-install-recommends $deps || fail "apt-get install $deps"
    AUTOPKGTEST_TMP=$(mktemp -d) sh "$check/tests/smoke" || fail "debian/tests/smoke"
    installed || fail "$package is not installed after its test"
    ok "debian/tests/smoke (autopkgtest is not installed) against the installed package"
}

try_korvanel() {
    local comment size_before status out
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
}

# A TAR archive in a fresh directory $scratch/$1, converted by the installed
# yelk run there with the environment `env` is given ($2...), without a
# terminal.
convert_tar() {
    local where=$scratch/$1 status
    shift
    mkdir -p "$where/source"
    cd "$where/source"
    printf 'Read me first.\n' > readme.txt
    seq 1 2000 > numbers.txt
    tar cf ../OLD.TAR readme.txt numbers.txt
    cd ..
    touch -d '1994-05-06 07:08:10' OLD.TAR
    status=0
    env "$@" setsid -w /usr/bin/yelk > yelk.log 2>&1 </dev/null || status=$?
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

check_pages() {
    local page file warnings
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
}

remove_package() {
    local left
    cd /
    apt_get remove -y "$package" || fail "apt-get remove $package"
    ! installed || fail "$package is still installed"
    for f in "${files[@]}" /usr/share/archive-kit /usr/share/doc/archive-kit; do
        [ ! -e "$f" ] || fail "$f is left after apt-get remove"
    done
    # A removed package keeps its configuration until it is purged.
    [ -f /etc/archive-kit/Yelk.Cfg ] || fail "apt-get remove deleted the conffile /etc/archive-kit/Yelk.Cfg"
    apt_get purge -y "$package" || fail "apt-get purge $package"
    ! known || fail "dpkg still knows $package after apt-get purge"
    [ ! -e /etc/archive-kit ] || fail "/etc/archive-kit is left after apt-get purge"
    # Nothing named for the kit or its programs anywhere in the system (but
    # the check's own files and logs).
    left=$(find / -xdev \( -path "$check" -o -path /tmp -o -path /var/log \) -prune -o \
        \( -name "*$package*" -o -name 'korvanel*' -o -name 'yelk*' -o -name 'comspec*' \) -print)
    [ -z "$left" ] || fail "left after apt-get purge: $left"
    ok "apt-get remove $package left only its configuration, apt-get purge nothing"
}

try_package() {
    local why late_failure
    [ "$#" -eq 3 ] || fail "usage: $0 try VERSION BUILD_DIR KIT_DIR"
    project_version=$1 build=$2 kit=$3
    scratch=$(mktemp -d)
    try_korvanel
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
    check_pages
    rm -rf "$scratch"
    remove_package
    [ -z "$late_failure" ] || fail "$late_failure"
}

case ${1:-} in
    install) install_package ;;
    smoke) smoke ;;
    try) shift; try_package "$@" ;;
    *) fail "usage: $0 install | smoke | try VERSION BUILD_DIR KIT_DIR" ;;
esac

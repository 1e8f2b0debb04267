#!/usr/bin/env bash
# Checks the kit's Debian packages as a Debian maintainer and a user would,
# and leaves the machine it runs on as it was. On the host: builds the
# source package and the binaries with packaging/build-deb.sh into DIR
# (unless DIR holds them already), runs lintian --pedantic on the source and
# the binaries (an error, a warning or a pedantic tag that no override
# explains fails), checks the hardening of the programs and the package's
# relations. Then, in a minimal Debian chroot of the host's own release
# that it makes for the run (mmdebstrap --variant=apt, from the Debian
# archive that the host's apt sources name): installs the package the way
# a user would (apt-get install ./FILE.deb), runs the as-installed test of
# debian/tests (through autopkgtest's chroot runner when autopkgtest is
# installed, else directly), runs the installed korvanel and yelk on
# samples, yelk also with nothing set (the system configuration and the
# installed comspec), renders the installed manual pages, removes and
# purges the package and checks that nothing of it is left (that part is
# packaging/check-installed.sh, run in the chroot). The chroot is deleted
# on every way out, and the host's dpkg database must be byte for byte as
# it was. Exits non-zero on a failure.
#
#   packaging/check-deb.sh [DIR]     (default build/deb; as root)
#
# The chroot is made below TMPDIR (default /tmp), which must allow device
# files and programs to run there; it takes about 500 MB while the check
# runs. An archive-kit package installed on the host is left alone.
set -euo pipefail

kit=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$kit/build/deb}
package=archive-kit

fail() { echo "check-deb: FAIL: $*" >&2; exit 1; }
ok() { echo "check-deb: ok: $*"; }

[ "$(id -u)" -eq 0 ] || fail "run as root: the chroot is made and entered as root"
for tool in dpkg-buildpackage dpkg-parsechangelog lintian readelf apt-cache mmdebstrap unshare chroot mount umount; do
    command -v "$tool" >/dev/null || fail "$tool is missing (packaging/install-deps.sh installs it)"
done

# The chroot's mounts are made in a mount namespace of the check's own, so
# that none of them outlives the check, even one killed outright; they are
# unmounted on every way out all the same, before the chroot is deleted.
if [ -z "${CHECK_DEB_UNSHARED:-}" ]; then
    CHECK_DEB_UNSHARED=1 exec unshare --mount --propagation private -- "$BASH" "$0" "$@"
fi
started=$SECONDS

known() { dpkg-query -W "$package" >/dev/null 2>&1 && [ "$(dpkg-query -W -f='${db:Status-Status}' "$package")" != not-installed ]; }
essential() { [ "$(dpkg-query -W -f='${Essential}' "$1" 2>/dev/null)" = yes ]; }

# The Debian package that holds an installed program (usrmerge: /usr/bin/tar
# is recorded as /bin/tar).
package_of() {
    local path
    path=$(command -v "$1") || return 1
    { dpkg -S "$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null; } | head -n 1 | cut -d: -f1
}

# What the host's dpkg knows, to compare with at the end: the list of its
# packages and the bytes of its database.
dpkg_state() { dpkg-query -W -f '${Package} ${Version} ${Status}\n'; }
host_unchanged() {
    dpkg_state | cmp -s - "$scratch/host-packages" && [ "$(sha256sum < /var/lib/dpkg/status)" = "$host_status" ]
}
host_changes() {
    if [ -f "$scratch/host-packages" ]; then
        dpkg_state | diff "$scratch/host-packages" - | grep '^[<>]' | head -n 20
    else
        echo "(unknown: $scratch/host-packages, the list taken at the start, is gone)"
    fi
}

# The file systems mounted below the chroot, deepest first: those the check
# mounts, and any that mmdebstrap left.
mounts_below() {
    awk -v root="$root" '$5 == root || index($5, root "/") == 1 { print length($5), $5 }' /proc/self/mountinfo |
        sort -rn | cut -d' ' -f2-
}
unmount_all() {
    local point
    while IFS= read -r point; do
        umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
    done < <(mounts_below)
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/archive-kit-check-deb.XXXXXX")
root=$scratch/root
host_status=
host_checked=false
cleanup() {
    local status=$?
    cd /
    unmount_all
    if [ "$status" -ne 0 ] && [ -n "$host_status" ] && ! $host_checked && ! host_unchanged; then
        echo "check-deb: FAIL: the host's dpkg database changed during the check: $(host_changes)" >&2
    fi
    if [ -n "$(mounts_below)" ]; then
        # Deleting would reach into what is still mounted (the host's /dev).
        echo "check-deb: FAIL: file systems are still mounted below $root; it is left in place" >&2
        status=1
    else
        rm -rf --one-file-system "$scratch"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

dpkg_state > "$scratch/host-packages"
host_status=$(sha256sum < /var/lib/dpkg/status)
host_had_package=false
! known || host_had_package=true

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
# Every archiver that the example configurations run, by their lines or
# their tree lines, is recommended, unless its package is essential (always
# there); no relation names an essential package.
while IFS= read -r line; do
    line=${line%$'\r'}
    [ "$line" != "[trees]" ] || continue  # the mark before the tree lines, no line of its own
    program=$(printf '%s' "${line:3:25}" | awk '{print $1}')
    [ -n "$program" ] || continue
    owner=$(package_of "$program") || fail "$program (examples/) is not installed, so its package is unknown"
    essential "$owner" && continue
    [[ ", $recommends," == *", $owner,"* ]] || fail "Recommends lacks $owner (for $program): $recommends"
done < <(cat "$kit/examples/Yelk.Cfg" "$kit/examples/Download.cfg" "$kit/examples/Lzh.cfg")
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


# ------------------------------------------------------- make the chroot
# The host's own release, from the Debian archive its apt sources name (as
# apt read them at its last update): its release, updates and security
# suites, each component a line.
codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
[ -n "$codename" ] || fail "/etc/os-release names no VERSION_CODENAME, so the chroot's release is unknown"
apt-cache policy | awk -v codename="$codename" '
    /^ *-?[0-9]+ / && $NF == "Packages" { uri = $2; split($3, where, "/"); suite = where[1]; component = where[2]; next }
    /^ *release / && uri != "" {
        line = $0; sub(/^ *release /, "", line)
        origin = ""; name = ""
        count = split(line, fields, ",")
        for (i = 1; i <= count; i++) {
            split(fields[i], pair, "=")
            if (pair[1] == "o") origin = pair[2]
            if (pair[1] == "n") name = pair[2]
        }
        if (origin == "Debian" && component != "" &&
            (name == codename || name == codename "-updates" || name == codename "-security"))
            print "deb " uri " " suite " " component
        uri = ""
    }' | sort -u > "$scratch/sources.list"
grep -q " $codename " "$scratch/sources.list" ||
    fail "the host's apt sources name no Debian archive of $codename (run apt-get update first)"
chroot_started=$SECONDS
if ! mmdebstrap --variant=apt --include=zip,unzip,groff-base,man-db --skip=cleanup/apt/lists \
        "$codename" "$root" - < "$scratch/sources.list" > "$scratch/mmdebstrap.log" 2>&1; then
    grep -Ev '^(Get|Hit|Ign):' "$scratch/mmdebstrap.log" | tail -n 30 | sed 's/^/check-deb: mmdebstrap: /' >&2
    fail "mmdebstrap could not make a $codename chroot"
fi
chroot_seconds=$((SECONDS - chroot_started))
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
# What the steps in the chroot need: the packages, the example
# configuration (the conffiles must be it), the as-installed test.
mkdir -p "$root/check/examples" "$root/check/tests"
cp "$deb" "$kit/packaging/check-installed.sh" "$root/check/"
cp "$kit"/examples/{Yelk.Cfg,Download.cfg,Lzh.cfg} "$root/check/examples/"
cp "$kit"/debian/tests/{control,smoke} "$root/check/tests/"
touch "$root/check/made-by-check-deb"
chmod -R a+rX "$root/check"
ok "made a $codename chroot (mmdebstrap --variant=apt) in ${chroot_seconds} s"

# A command run in the chroot, with an environment of its own.
in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 TERM=dumb "$@"
}
chroot_installed() { [ "$(in_root dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ]; }

# ------------------------------------------------- install it, try it
in_root bash /check/check-installed.sh install || exit 1

# autopkgtest runs debian/tests in the chroot (its chroot runner) against
# the package just installed; without autopkgtest the test runs directly,
# its dependencies installed the same way.
if command -v autopkgtest >/dev/null; then
    status=0
    # Its output directory in the scratch too, so that even a run cut short
    # leaves nothing behind.
    autopkgtest --output-dir "$scratch/autopkgtest" "$deb" "$dsc" -- chroot "$root" \
        >"$scratch/autopkgtest.log" 2>&1 || status=$?
    grep -Ev '^(Get|Hit|Ign):' "$scratch/autopkgtest.log" | tail -n 20 | sed 's/^/check-deb: autopkgtest: /'
    [ "$status" -eq 0 ] || fail "autopkgtest exited $status"
    chroot_installed || fail "$package is not installed after its test"
    ok "autopkgtest ran debian/tests in the chroot against the installed package"
else
    in_root bash /check/check-installed.sh smoke || exit 1
fi

in_root bash /check/check-installed.sh try "$project_version" "$build" "$kit" || exit 1

# ------------------------------------------------------ the host as it was
unmount_all
host_checked=true
if ! $host_had_package && known; then fail "$package got installed on the host"; fi
host_unchanged || fail "the host's dpkg database changed during the check: $(host_changes)"
ok "the host's dpkg database is byte for byte as it was"
ok "the whole check took $((SECONDS - started)) s, the chroot $chroot_seconds s of it"

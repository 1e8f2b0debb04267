#!/bin/sh
# The manual pages, as the build makes them from man/*.1, render with
# groff's man macros without a single warning, hold no control character
# (tabs and line ends aside), carry the project's version in their title
# line, and each has the sections a reader looks for.
#
#   man_pages_test.sh VERSION PAGE.1...
#
# Exit 77 (skipped) when groff is missing, except under CI=true.
set -u

if ! command -v groff >/dev/null 2>&1; then
    if [ "${CI:-}" = true ]; then
        echo "groff is missing" >&2
        exit 1
    fi
    echo "groff is missing: skipped"
    exit 77
fi

[ "$#" -gt 1 ] || { echo "usage: $0 VERSION PAGE.1..." >&2; exit 2; }
version=$1
shift

failed=0
for page in "$@"; do
    if [ ! -f "$page" ]; then
        echo "$page: missing"
        failed=1
        continue
    fi
    title=$(grep '^\.TH ' "$page")
    case "$title" in
    *" \"archive kit $version\" "*) ;;
    *)
        echo "$page: the title line does not carry version $version: $title"
        failed=1
        ;;
    esac
    if grep -n '@[A-Z_]*@' "$page"; then
        echo "$page: a placeholder is left"
        failed=1
    fi
    # A control character in the source (a form feed where a font escape
    # was meant, say) renders as something else than was written.
    if LC_ALL=C grep -n "$(printf '[\001-\010\013-\037\177]')" "$page"; then
        echo "$page: a control character in the source"
        failed=1
    fi
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    if [ -n "$warnings" ]; then
        echo "$page: groff warns:"
        echo "$warnings"
        failed=1
    fi
    for section in NAME SYNOPSIS DESCRIPTION '"DOS VIEW OF FILES"' ENVIRONMENT \
                   '"EXIT STATUS"' DIAGNOSTICS EXAMPLES FILES '"SEE ALSO"'; do
        if ! grep -qx "\\.SH $section" "$page"; then
            echo "$page: no section .SH $section"
            failed=1
        fi
    done
done
exit "$failed"

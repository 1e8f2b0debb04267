#!/bin/sh
# The manual pages render with groff's man macros without a single warning,
# and each has the sections a reader looks for.
#
#   man_pages_test.sh PAGE.1...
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

[ "$#" -gt 0 ] || { echo "usage: $0 PAGE.1..." >&2; exit 2; }

failed=0
for page in "$@"; do
    if [ ! -f "$page" ]; then
        echo "$page: missing"
        failed=1
        continue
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

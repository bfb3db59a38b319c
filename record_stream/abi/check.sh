#!/usr/bin/env bash
# The ABI of a built shared library against the committed baseline
# (record_stream/abi/librecord_stream.abi, made by abidw).  The policy is in
# ABI.md beside this file.
#
# usage: check.sh LIBRARY            compare LIBRARY with the baseline
#        check.sh --update LIBRARY   write the baseline from LIBRARY
#
# Exit status 0 when the ABI is the baseline's, when it only adds functions
# or data (reported: the baseline is then updated on purpose), or when
# LIBRARY's SONAME is not the baseline's (raised: anything may change, and
# the baseline is made anew); 1 for any other change under the baseline's
# SONAME: a function or data removed, a signature or a public type changed.
# 77 (skipped) without abidiff, for a library without debugging information,
# or for one built for another architecture than the baseline's.
set -euo pipefail

here=$(cd -- "$(dirname -- "$0")" && pwd)
headers=$(cd "$here/../include" && pwd)
baseline=$here/librecord_stream.abi
update=0
if [ "${1-}" = --update ]; then
    update=1
    shift
fi
[ $# = 1 ] || { echo "usage: check.sh [--update] LIBRARY" >&2; exit 2; }
[ -f "$1" ] || { echo "ABI: $1: no such library"; exit 1; }
lib=$(realpath "$1")

for tool in abidw abidiff; do
    command -v "$tool" >/dev/null || { echo "ABI: $tool not found (Debian: abigail-tools): not checked"; exit 77; }
done
# Not readelf | grep -q: grep leaving early would fail readelf with SIGPIPE,
# and pipefail would take that for a library without the section.
sections=$(readelf -S "$lib")
if ! grep -q ' \.debug_info ' <<<"$sections"; then
    echo "ABI: $lib has no debugging information: not checked"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Only the types the public headers declare, and no paths of this machine.
abidw --no-corpus-path --no-comp-dir-path --drop-private-types --headers-dir "$headers" \
    --out-file "$work/current.abi" "$lib"
if [ "$update" = 1 ]; then
    cp "$work/current.abi" "$baseline"
    echo "ABI: baseline written from $lib"
    exit 0
fi

attribute() { # name file: an attribute of the corpus element
    sed -n "1s/.* $1='\\([^']*\\)'.*/\\1/p" "$2"
}
arch=$(attribute architecture "$work/current.abi")
soname=$(attribute soname "$work/current.abi")
if [ "$arch" != "$(attribute architecture "$baseline")" ]; then
    echo "ABI: the baseline is for $(attribute architecture "$baseline"), $lib for $arch: not checked"
    exit 77
fi
if [ "$soname" != "$(attribute soname "$baseline")" ]; then
    echo "ABI: SONAME $soname, raised from the baseline's $(attribute soname "$baseline"):" \
        "any change is allowed; make the new baseline (see record_stream/abi/ABI.md)"
    exit 0
fi

status=0
abidiff --headers-dir2 "$headers" "$baseline" "$lib" >"$work/report" 2>&1 || status=$?
# abidiff's bits: 1 error, 2 usage, 4 an ABI change, 8 an incompatible one.
# It counts a changed signature or public type as a change only, so the
# summary decides: anything removed or changed is incompatible.
if [ $((status & 3)) != 0 ]; then
    cat "$work/report"
    echo "ABI: abidiff failed (status $status)"
    exit 1
fi
if [ "$status" = 0 ]; then
    echo "ABI: $soname is the baseline's"
    exit 0
fi
cat "$work/report"
if [ $((status & 8)) = 0 ] && ! grep -E '[1-9][0-9]* (Removed|Changed)' "$work/report" >/dev/null &&
    ! grep -iE 'SONAME|architecture' "$work/report" >/dev/null; then
    echo "ABI: $soname adds to the baseline (compatible); update the baseline on purpose:"
    echo "  record_stream/abi/check.sh --update $1"
    exit 0
fi
echo "ABI: $soname changes the baseline incompatibly: raise the SONAME, or undo the change (see record_stream/abi/ABI.md)"
exit 1

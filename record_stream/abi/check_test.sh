#!/usr/bin/env bash
# check.sh's verdicts, with stand-ins for readelf, abidw and abidiff: each row
# gives what abidw reads from the library (the baseline itself, or it with
# another SONAME or architecture) and abidiff's exit status and summary, and
# wants check.sh's exit status and the start of its last line.  The stand-in
# readelf writes far more than a pipe holds after the section check.sh looks
# for, as a library with many sections makes readelf do.
#
# usage: check_test.sh
set -euo pipefail
here=$(cd -- "$(dirname -- "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
touch "$work/librecord_stream.so.2"
# shellcheck disable=SC2016 # the stand-ins expand them when they run
{
    printf '#!/bin/sh\necho "  [28] .debug_info  PROGBITS"\nseq 1000000\n' >"$work/bin/readelf"
    printf '#!/bin/sh\nfor a; do case $a in --out-file) o=1 ;; *) [ -z "$o" ] || { f=$a; o=; } ;; esac; done\n' >"$work/bin/abidw"
    printf 'sed "1s/soname=.librecord_stream.so.2./$ABIDW_SONAME/; 1s/elf-amd-x86_64/$ABIDW_ARCH/" "$BASELINE" >"$f"\n' >>"$work/bin/abidw"
    printf '#!/bin/sh\nprintf "%%b\\n" "$ABIDIFF_REPORT"\nexit "$ABIDIFF_STATUS"\n' >"$work/bin/abidiff"
}
chmod +x "$work/bin"/*

status=0
row() { # name abidiff-status abidiff-report soname-attribute architecture want-status want-line
    local got=0
    PATH=$work/bin:$PATH BASELINE=$here/librecord_stream.abi ABIDIFF_STATUS=$2 ABIDIFF_REPORT=$3 \
        ABIDW_SONAME=$4 ABIDW_ARCH=$5 bash "$here/check.sh" "$work/librecord_stream.so.2" \
        >"$work/out" 2>&1 || got=$?
    local last
    last=$(tail -1 "$work/out")
    if [ "$got" != "$6" ] || [[ $last != "$7"* ]]; then
        echo "FAIL: $1: exit status $got, last line \"$last\"; want $6, \"$7...\""
        status=1
    fi
}
same="soname='librecord_stream.so.2'"
added='Functions changes summary: 0 Removed, 0 Changed, 1 Added function\nVariables changes summary: 0 Removed, 0 Changed, 0 Added variable'
changed='Functions changes summary: 0 Removed, 1 Changed, 0 Added function'
removed='Functions changes summary: 1 Removed, 0 Changed, 0 Added function'
row Unchanged 0 "" "$same" elf-amd-x86_64 0 "ABI: librecord_stream.so.2 is the baseline's"
row AdditionReported 4 "$added" "$same" elf-amd-x86_64 0 "  record_stream/abi/check.sh --update"
row ChangedSignatureFails 4 "$changed" "$same" elf-amd-x86_64 1 "ABI: librecord_stream.so.2 changes the baseline incompatibly"
row RemovalFails 4 "$removed" "$same" elf-amd-x86_64 1 "ABI: librecord_stream.so.2 changes the baseline incompatibly"
row IncompatibleFails 12 "$changed" "$same" elf-amd-x86_64 1 "ABI: librecord_stream.so.2 changes the baseline incompatibly"
row AbidiffErrorFails 1 "" "$same" elf-amd-x86_64 1 "ABI: abidiff failed (status 1)"
row RaisedSonamePasses 4 "$changed" "soname='librecord_stream.so.3'" elf-amd-x86_64 0 "ABI: SONAME librecord_stream.so.3, raised"
row OtherArchitectureSkipped 0 "" "$same" elf-intel-80386 77 "ABI: the baseline is for elf-amd-x86_64"
got=0
bash "$here/check.sh" "$work/librecord_stream.so.9" >"$work/out" 2>&1 || got=$?
[ "$got" = 1 ] || { echo "FAIL: MissingLibraryFails: status $got, $(cat "$work/out")"; status=1; }
[ "$status" = 0 ] && echo "check.sh gives every verdict as expected"
exit "$status"

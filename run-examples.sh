#!/usr/bin/env bash
# Runs both programs on the bundled examples, from a build made by
# `cmake --workflow --preset default` (BUILD_DIR, build/default by default).
# Where the programs are not built yet, it builds them there first, and where
# a tool that building needs is missing, it runs ./setup before that.
set -euo pipefail
usage="usage: ./run-examples.sh   (BUILD_DIR=DIR to build and run there)"
case "${1-}" in
"") ;;
--help)
    echo "$usage"
    exit 0
    ;;
*)
    echo "$usage" >&2
    exit 2
    ;;
esac
top=$(cd -- "$(dirname -- "$0")" && pwd)
build=${BUILD_DIR:-$top/build/default}
if [ ! -x "$build/fldprobe/fldprobe" ] || [ ! -x "$build/hexcoat/hexcoat" ]; then
    lacking() { # the tools of the default preset that are not on PATH
        local tool
        for tool in cmake ninja gcc g++; do
            command -v "$tool" >/dev/null || printf ' %s' "$tool"
        done
    }
    if [ -n "$(lacking)" ]; then
        echo "run-examples.sh: building needs$(lacking): running ./setup" >&2
        "$top/setup"
        if [ -n "$(lacking)" ]; then
            echo "run-examples.sh: still missing after ./setup:$(lacking)" >&2
            exit 1
        fi
    fi
    echo "== building fldprobe and hexcoat in $build"
    (cd "$top" && cmake --preset default -B "$build" >/dev/null &&
        cmake --build "$build" --target fldprobe hexcoat >/dev/null)
fi

echo "== fldprobe < fldprobe/examples/records.txt"
"$build/fldprobe/fldprobe" < "$top/fldprobe/examples/records.txt" || echo "(exit status $?)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo
echo "== hexcoat -e hexcoat/examples/sample.txt encoded.qp"
"$build/hexcoat/hexcoat" -e "$top/hexcoat/examples/sample.txt" "$work/encoded.qp"
cat "$work/encoded.qp"
echo
echo "== hexcoat encoded.qp decoded.txt (decoding gives back the input)"
"$build/hexcoat/hexcoat" "$work/encoded.qp" "$work/decoded.txt"
if cmp -s "$top/hexcoat/examples/sample.txt" "$work/decoded.txt"; then
    echo "decoded.txt is byte for byte the same as sample.txt"
else
    echo "decoded.txt differs from sample.txt" >&2
    exit 1
fi

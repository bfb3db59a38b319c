#!/usr/bin/env bash
# Runs the examples of a README, so that it cannot drift from the code.
#
# The block after "<!-- test: path -->" is the README's line that puts the
# built programs on PATH: it is run in the README's folder, for BUILD_DIR
# where it names build/default, and the commands below run with the PATH it
# sets.  A block after "<!-- test: c-program NAME -->" is a C program: it is
# built as NAME against the library.  A block after
# "<!-- test: cpp-program NAME -->" is a C++17 program that uses
# record_stream.hpp: it is built as NAME, and again with -fno-exceptions as
# NAME-noexcept, which must give the same output for every command that runs
# ./NAME.  A block after "<!-- test: console -->"
# is a transcript: each line "$ command" is run with bash in a scratch
# directory (the programs' examples/ folders copied in), and its standard
# output must be exactly the lines that follow it, up to the next "$ " line
# or the end of the block; standard error must be empty.
#
# usage: [CC=... CFLAGS=... CXX=... CXXFLAGS=... LDFLAGS=...] readme_test.sh README BUILD_DIR -- INCLUDE_DIR LIBRARY
set -euo pipefail

readme=$(realpath "$1")
build=$(realpath "$2")
[ "$3" = "--" ] || { echo "usage: readme_test.sh README BUILD_DIR -- INCLUDE_DIR LIBRARY" >&2; exit 2; }
include_dir=$(realpath "$4")
library=$(realpath "$5")
top=$(dirname "$readme")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/run" "$work/blocks"
for d in fldprobe hexcoat record_stream; do
    if [ -d "$top/$d/examples" ]; then
        mkdir -p "$work/run/$d"
        cp -r "$top/$d/examples" "$work/run/$d/"
    fi
done

# Split the README into its marked blocks.
awk -v out="$work/blocks" '
    /^<!-- test: c-program [A-Za-z0-9_]+ -->$/ { kind = "c"; name = $4; next }
    /^<!-- test: cpp-program [A-Za-z0-9_]+ -->$/ { kind = "cpp"; name = $4; next }
    /^<!-- test: console -->$/ { kind = "console"; name = sprintf("console%03d", ++n); next }
    /^<!-- test: path -->$/ { kind = "sh"; name = "path"; next }
    kind != "" && !inside && /^```/ { inside = 1; file = out "/" name "." kind; printf "" > file; next }
    inside && /^```$/ { inside = 0; kind = ""; close(file); next }
    inside { print >> file }
' "$readme"

failures=0
for c in "$work"/blocks/*.c; do
    [ -e "$c" ] || continue
    name=$(basename "$c" .c)
    # CC, CFLAGS and LDFLAGS are the build's own, so that a program linked to
    # an instrumented library gets its runtime.
    # shellcheck disable=SC2086
    if ! ${CC:-cc} -std=c99 -Wall -Wextra -Wpedantic -Wshadow -Werror ${CFLAGS:-} -I"$include_dir" "$c" \
        "$library" ${LDFLAGS:-} -o "$work/run/$name" 2>"$work/cc.log"; then
        echo "FAIL: README program $name does not build:"
        cat "$work/cc.log"
        failures=$((failures + 1))
    fi
done

cpp_programs=()
for c in "$work"/blocks/*.cpp; do
    [ -e "$c" ] || continue
    name=$(basename "$c" .cpp)
    cpp_programs+=("$name")
    for variant in "$name" "$name-noexcept"; do
        extra=()
        [ "$variant" = "$name" ] || extra=(-fno-exceptions)
        # shellcheck disable=SC2086
        if ! ${CXX:-c++} -std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Werror "${extra[@]}" ${CXXFLAGS:-} \
            -I"$include_dir" "$c" "$library" ${LDFLAGS:-} -o "$work/run/$variant" 2>"$work/cc.log"; then
            echo "FAIL: README program $variant does not build:"
            cat "$work/cc.log"
            failures=$((failures + 1))
        fi
    done
done

[ -s "$work/blocks/path.sh" ] || { echo "FAIL: the README shows no marked PATH line"; exit 1; }
path_line=$(cat "$work/blocks/path.sh")
# The build's folder goes in as a variable that the line expands, not as
# text of the line: a path may hold any character.
# shellcheck disable=SC2016
path_line=${path_line//'$PWD/build/default'/'$build'}
PATH=$(cd "$top" && eval "$path_line" && printf '%s' "$PATH")
export PATH
for program in fldprobe hexcoat; do
    if [ "$(command -v "$program")" != "$build/$program/$program" ]; then
        echo "FAIL: after the README's PATH line, $program is not $build/$program/$program"
        failures=$((failures + 1))
    fi
done

run_command() { # command expected-file
    local cmd=$1 want=$2 p
    for p in "${cpp_programs[@]}"; do
        if [ "$cmd" = "./$p" ] || [[ $cmd == "./$p "* ]]; then
            run_one "./$p-noexcept${cmd#./"$p"}" "$want"
        fi
    done
    run_one "$cmd" "$want"
}

run_one() { # command expected-file
    local cmd=$1 want=$2
    local got="$work/got" err="$work/err"
    (cd "$work/run" && bash -c "$cmd") >"$got" 2>"$err" || true
    if ! cmp -s "$want" "$got" || [ -s "$err" ]; then
        echo "FAIL: \$ $cmd"
        diff -u --label expected --label actual "$want" "$got" || true
        [ -s "$err" ] && { echo "standard error:"; cat "$err"; }
        failures=$((failures + 1))
    fi
}

commands=0
for block in "$work"/blocks/*.console; do
    [ -e "$block" ] || continue
    cmd=""
    : >"$work/want"
    while IFS= read -r line || [ -n "$line" ]; do
        if [[ $line == '$ '* ]]; then
            [ -n "$cmd" ] && run_command "$cmd" "$work/want"
            cmd=${line#\$ }
            commands=$((commands + 1))
            : >"$work/want"
        else
            printf '%s\n' "$line" >>"$work/want"
        fi
    done <"$block"
    [ -n "$cmd" ] && run_command "$cmd" "$work/want"
done

# What the examples write, when run in the top folder as the README says:
# the programs' sources and binaries and the files the transcripts make.
# .gitignore lists each, so that git status stays clean after them.
if [ -f "$top/.gitignore" ]; then
    written=()
    for c in "$work"/blocks/*.c "$work"/blocks/*.cpp; do
        [ -e "$c" ] && written+=("$(basename "$c")")
    done
    for f in "$work"/run/*; do
        name=$(basename "$f")
        case "$name" in fldprobe | hexcoat | record_stream | *-noexcept) continue ;; esac
        written+=("$name")
    done
    for name in "${written[@]}"; do
        if ! grep -qFx "/$name" "$top/.gitignore"; then
            echo "FAIL: the README's examples write $name in the top folder; .gitignore lacks /$name"
            failures=$((failures + 1))
        fi
    done
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures README example(s) failed"
    exit 1
fi
echo "$commands README commands gave their documented output"

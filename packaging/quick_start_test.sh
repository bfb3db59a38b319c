#!/usr/bin/env bash
# The README's quick start: the two commands of its block marked
# "<!-- test: quick-start -->", each complete on a fresh clone of a fresh
# machine.
#
# With SOURCE_DIR alone it checks that the first command is the one .ci/run
# runs, as the README writes it, and then runs both commands as written, in
# SOURCE_DIR, on a fresh machine made of stand-ins (setup_stand_ins.sh: id,
# sudo, apt-get and dpkg-query):
#   - the first runs ./setup and then the suite (a stand-in cmake) when dpkg
#     lacks a package, runs the suite alone when it has them all, and stops
#     when the install fails;
#   - the second, on a PATH without cmake, ninja, gcc and g++ and with no
#     build, runs ./setup, whose stand-in apt-get puts the real ones on that
#     PATH, then builds the programs and runs the examples; it stops with a
#     reason when the install fails or leaves a tool missing, and runs no
#     ./setup when the tools are there or the programs are built.
#
# With --run-examples BUILD_DIR it is the examples test: it runs the
# README's second command, as written, in SOURCE_DIR for that build.
#
# usage: quick_start_test.sh SOURCE_DIR [--run-examples BUILD_DIR]
set -euo pipefail
src=$(cd "$1" && pwd)

# The block's command lines, without their comments.
commands=$(awk '
    /^<!-- test: quick-start -->$/ { marked = 1; next }
    marked && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }
' "$src/README.md" | sed 's/ *#.*//' | grep -v '^$' || true)
first=$(sed -n 1p <<<"$commands")
second=$(sed -n 2p <<<"$commands")
if [ "$(wc -l <<<"$commands")" != 2 ] || [ -z "$second" ]; then
    echo "FAIL: the README's quick start is not two commands:"
    printf '%s\n' "$commands"
    exit 1
fi

if [ "${2-}" = --run-examples ]; then
    cd "$src"
    BUILD_DIR=$3 exec bash -c "$second"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A folder whose name holds a space and a quote, as a user's may.
work="$scratch/p a'b"
mkdir "$work"
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

# .ci/run runs the first command in its fresh clone, word for word.
# shellcheck disable=SC2016 # the line as .ci/run writes it
grep -xF "(cd \"\$private/clone\" && $first)" "$src/.ci/run" >/dev/null ||
    fail ".ci/run does not run the README's first command in its clone: $first"

# shellcheck source-path=SCRIPTDIR source=setup_stand_ins.sh
. "$src/packaging/setup_stand_ins.sh"
stand_ins=$work/stand-ins
mkdir "$stand_ins"
write_setup_stand_ins "$stand_ins"
# shellcheck disable=SC2016 # the stand-in expands it when it runs
printf '#!/bin/sh\necho "cmake $*" >>"$LOG"\n' >"$work/cmake"
chmod +x "$work/cmake"
lists_install="apt-get install -y --no-install-recommends $(sed 's/#.*//' "$src/apt-packages.txt" | xargs)"

# The first command: name, uid, sudo on the machine (yes/no), packages dpkg
# has (empty or all), apt-get fails (yes/no), exit status (0 or other),
# and the log it leaves, its lines joined by "|" (INSTALL: the list's
# install).
while IFS=, read -r name uid sudo installed apt_fails exit_status log; do
    rm -f "$work/log"
    mkdir -p "$work/first-$name"
    cp "$stand_ins/id" "$stand_ins/apt-get" "$stand_ins/dpkg-query" "$work/cmake" "$work/first-$name/"
    [ "$sudo" = no ] || cp "$stand_ins/sudo" "$work/first-$name/"
    got_status=0
    (cd "$src" && env PATH="$work/first-$name:$PATH" LOG="$work/log" FAKE_UID="$uid" \
        FAKE_INSTALLED="$installed" FAKE_APT_FAILS="${apt_fails#no}" bash -c "$first") \
        >"$work/out" 2>&1 || got_status=$?
    if [ "$exit_status" = 0 ] && [ "$got_status" != 0 ]; then
        fail "first command, $name: exit status $got_status: $(cat "$work/out")"
    elif [ "$exit_status" != 0 ] && [ "$got_status" = 0 ]; then
        fail "first command, $name: succeeded: $(cat "$work/out")"
    fi
    tr '|' '\n' <<<"${log//INSTALL/$lists_install}" >"$work/want"
    [ -e "$work/log" ] || : >"$work/log"
    diff -u --label "$name: expected" --label "$name: actual" "$work/want" "$work/log" ||
        fail "first command, $name: not the steps expected"
done <<'ROWS'
FreshMachineAsRoot,0,no,,no,0,apt-get update|INSTALL|cmake --workflow --preset default
FreshMachineThroughSudo,1000,yes,,no,0,sudo|apt-get update|sudo|INSTALL|cmake --workflow --preset default
PackagesThereNoSudo,1000,no,all,no,0,cmake --workflow --preset default
InstallFails,0,no,,yes,1,apt-get update
ROWS

# A fresh machine for the second command: every program on PATH but the
# build's tools (and the programs the stand-ins replace), as links in one
# folder, copied for each row.
hidden=" cmake ninja gcc g++ id sudo apt-get dpkg-query "
mkdir "$work/fresh"
IFS=: read -ra path_dirs <<<"$PATH"
for dir in "${path_dirs[@]}"; do
    [ -d "$dir" ] || continue
    for tool in "$dir"/*; do
        name=${tool##*/}
        if [ -x "$tool" ] && [ ! -d "$tool" ] && [ ! -e "$work/fresh/$name" ] &&
            [[ $hidden != *" $name "* ]]; then
            ln -s "$tool" "$work/fresh/$name"
        fi
    done
done
# The build's real tools, as links in a folder of their own; the stand-in
# apt-get's install puts them on a row's PATH with shell text that gets both
# folders from the environment.
mkdir "$work/tools"
for tool in cmake ninja gcc g++; do
    real=$(command -v "$tool") || {
        echo "FAIL: $tool is not on PATH here"
        exit 1
    }
    ln -s "$real" "$work/tools/$tool"
done
# shellcheck disable=SC2016 # the stand-in's shell expands them
add_tools='ln -s "$TOOLS"/* "$FRESH"/'

# The second command: name, tools on PATH before (yes/no), the build there
# (yes/no), what apt-get does (installs, fails, nothing), whether the
# examples run (yes/no), whether ./setup runs (yes/no), and what standard
# error says (a fixed string; empty: nothing).
examples_end="decoded.txt is byte for byte the same as sample.txt"
while IFS=, read -r name tools built apt examples setup_runs says; do
    row=$work/second-$name
    mkdir "$row"
    cp -a "$work/fresh" "$row/path"
    [ "$tools" = no ] || ln -s "$work/tools"/* "$row/path"/
    build=$row/build
    if [ "$built" = yes ] && ! cp -a "$work/second-FreshMachine/build" "$build"; then
        fail "second command, $name: no build of the FreshMachine row to start from"
        continue
    fi
    rm -f "$work/log"
    install_effect=""
    [ "$apt" != installs ] || install_effect=$add_tools
    apt_fails=""
    [ "$apt" != fails ] || apt_fails=yes
    got_status=0
    (cd "$src" && env PATH="$stand_ins:$row/path" LOG="$work/log" FAKE_UID=0 BUILD_DIR="$build" \
        TOOLS="$work/tools" FRESH="$row/path" FAKE_APT_INSTALLS="$install_effect" \
        FAKE_APT_FAILS="$apt_fails" bash -c "$second") \
        >"$row/out" 2>"$row/err" || got_status=$?
    if [ "$examples" = yes ]; then
        if [ "$got_status" != 0 ] || ! grep -xF "$examples_end" "$row/out" >/dev/null; then
            fail "second command, $name: exit status $got_status, no examples: $(cat "$row/out" "$row/err")"
        fi
    else
        [ "$got_status" != 0 ] || fail "second command, $name: succeeded"
        ! grep -q '^== fldprobe' "$row/out" || fail "second command, $name: ran the examples"
        [ ! -e "$build/CMakeCache.txt" ] || fail "second command, $name: configured a build"
    fi
    if [ "$setup_runs" = yes ]; then
        grep -x 'apt-get update' "$work/log" >/dev/null 2>&1 ||
            fail "second command, $name: ran no ./setup"
    elif [ -e "$work/log" ]; then
        fail "second command, $name: ran ./setup: $(cat "$work/log")"
    fi
    if [ -n "$says" ]; then
        grep -F "$says" "$row/err" >/dev/null ||
            fail "second command, $name: standard error lacks \"$says\": $(cat "$row/err")"
    elif [ -s "$row/err" ]; then
        fail "second command, $name: standard error: $(cat "$row/err")"
    fi
done <<'ROWS'
FreshMachine,no,no,installs,yes,yes,run-examples.sh: building needs cmake ninja gcc g++: running ./setup
InstallFails,no,no,fails,no,yes,run-examples.sh: building needs cmake ninja gcc g++: running ./setup
InstallLeavesToolsMissing,no,no,nothing,no,yes,run-examples.sh: still missing after ./setup: cmake ninja gcc g++
ToolsThere,yes,no,installs,yes,no,
ProgramsBuiltToolsMissing,no,yes,installs,yes,no,
ROWS

[ "$status" = 0 ] && echo "the README's two commands set up what they lack, and .ci/run runs the first"
exit "$status"

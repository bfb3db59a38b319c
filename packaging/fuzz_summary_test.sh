#!/usr/bin/env bash
# .ci/fuzz's last line, with stand-ins for a libFuzzer binary: a clean run
# gives libFuzzer's figures and exit status 0; a run that stops at a finding,
# however long, shows it, counts it, does not claim the time it was given,
# and ends with a non-zero status.
#
# usage: fuzz_summary_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
mkdir "$work/seeds"
echo seed >"$work/seeds/a"

# clean: libFuzzer's closing lines.  crash: an input of COUNT numbers left
# behind at once.
# shellcheck disable=SC2016 # the stand-ins expand them when they run
{
    printf '#!/bin/sh\necho "#10\tDONE   cov: 5 ft: 6 corp: 2/4b"\necho "Done 10 runs in 2 second(s)"\n' >"$work/clean"
    printf 'echo "stat::number_of_executed_units: 10"\necho "stat::new_units_added: 3"\n' >>"$work/clean"
    crash() { # file count
        printf '#!/bin/sh\nfor a; do case $a in -artifact_prefix=*) p=${a#-artifact_prefix=} ;; esac; done\n' >"$1"
        printf 'seq %s >"${p}crash-1"\necho "stat::number_of_executed_units: 7"\nexit 1\n' "$2" >>"$1"
    }
    crash "$work/crash" 1
    crash "$work/bigcrash" 20000 # far longer than the part of it shown
}
chmod +x "$work/clean" "$work/crash" "$work/bigcrash"

run() { # row fuzzer want-status(0 or nonzero)
    local got=0
    "$src/.ci/fuzz" "$work/$2" "$work/seeds" 3600 >"$work/out" 2>&1 || got=$?
    if { [ "$3" = 0 ] && [ "$got" != 0 ]; } || { [ "$3" != 0 ] && [ "$got" = 0 ]; }; then
        echo "FAIL: $1: exit status $got"
        status=1
    fi
    last=$(tail -1 "$work/out")
}
run CleanRun clean 0
[ "$last" = "clean: ran 2 s, 10 executions, 3 new inputs, 0 findings" ] ||
    { echo "FAIL: CleanRun: last line \"$last\""; status=1; }
# The stand-in stops at once: the time asked for (an hour) is not what it ran.
run CrashAtOnce crash nonzero
if ! [[ $last =~ ^crash:\ ran\ ([0-9]+)\ s,\ 7\ executions,\ 0\ new\ inputs,\ 1\ findings$ ]] ||
    [ "${BASH_REMATCH[1]}" -ge 3600 ]; then
    echo "FAIL: CrashAtOnce: last line \"$last\""
    status=1
fi
grep -q "finding: crash-1" "$work/out" || { echo "FAIL: CrashAtOnce: the finding is not shown"; status=1; }
run BigFinding bigcrash nonzero
[[ $last =~ ^bigcrash:\ ran\ [0-9]+\ s,\ 7\ executions,\ 0\ new\ inputs,\ 1\ findings$ ]] ||
    { echo "FAIL: BigFinding: last line \"$last\""; status=1; }
got=0
"$src/.ci/fuzz" "$work/clean" >"$work/out" 2>&1 || got=$?
if [ "$got" != 2 ] || ! grep -q '^usage: ' "$work/out"; then
    echo "FAIL: NoSeeds: status $got, $(cat "$work/out")"
    status=1
fi
[ "$status" = 0 ] && echo "the .ci/fuzz summary lines are right"
exit "$status"

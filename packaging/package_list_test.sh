#!/usr/bin/env bash
# The package lists and ./setup: apt-packages.txt (building and testing) and
# apt-packages-cross.txt (the cross builds) each name one Debian package per
# line and no package twice; the README's set-up and .ci/run run ./setup, and
# .ci/cross runs ./setup --cross.  ./setup itself, run with stand-ins for
# id, sudo and apt-get, installs exactly the main list (and the cross list
# with --cross): as root through apt-get itself, with no sudo on the
# machine; as another user through sudo; and without sudo it refuses with a
# reason.
#
# usage: package_list_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

names() { sed 's/#.*//' "$src/$1" | xargs -n1; }
for list in apt-packages.txt apt-packages-cross.txt; do
    packages=$(names "$list")
    [ -n "$packages" ] || fail "$list names no package"
    bad=$(grep -vxE '[a-z0-9][a-z0-9+.-]+' <<<"$packages" || true)
    [ -z "$bad" ] || fail "$list: not package names: $bad"
    crowded=$(sed 's/#.*//' "$src/$list" | awk 'NF > 1 { print NR }')
    [ -z "$crowded" ] || fail "$list: lines naming more than one package: $crowded"
done
dups=$({ names apt-packages.txt; names apt-packages-cross.txt; } | sort | uniq -d)
[ -z "$dups" ] || fail "named twice: $dups"

grep -x './setup' "$src/README.md" >/dev/null || fail "the README's set-up is not the line ./setup"
grep -x './setup' "$src/.ci/run" >/dev/null || fail ".ci/run does not run ./setup"
grep -xE ' *\./setup --cross' "$src/.ci/cross" >/dev/null || fail ".ci/cross does not run ./setup --cross"

# ./setup with stand-ins: id answers $FAKE_UID, apt-get and sudo write what
# they were asked to the log.
fake=$work/bin
mkdir "$fake"
# shellcheck disable=SC2016 # the stand-ins expand them when they run
{
    printf '#!/bin/sh\n[ "$1" = -u ] && echo "$FAKE_UID"\n' >"$fake/id"
    printf '#!/bin/sh\necho "apt-get $*" >>"$LOG"\n' >"$fake/apt-get"
    printf '#!/bin/sh\necho "sudo" >>"$LOG"\nexec "$@"\n' >"$fake/sudo"
}
chmod +x "$fake"/*
want() { # prefix lists...: the log ./setup should leave
    local prefix=$1
    shift
    {
        [ -z "$prefix" ] || echo "$prefix"
        echo "apt-get update"
        [ -z "$prefix" ] || echo "$prefix"
        echo "apt-get install -y --no-install-recommends $(for l in "$@"; do names "$l"; done | xargs)"
    }
}
run_setup() { # uid sudo(yes/no) [arguments...]
    local uid=$1 sudo=$2
    shift 2
    rm -rf "$work/path" "$work/log"
    mkdir "$work/path"
    cp "$fake/id" "$fake/apt-get" "$work/path/"
    [ "$sudo" = no ] || cp "$fake/sudo" "$work/path/"
    (cd / && FAKE_UID=$uid LOG=$work/log PATH="$work/path:$PATH" sh "$src/setup" "$@") \
        >"$work/out" 2>&1
}
run_setup 0 no || fail "./setup as root without sudo failed: $(cat "$work/out")"
diff -u <(want "" apt-packages.txt) "$work/log" || fail "./setup as root"
run_setup 0 no --cross || fail "./setup --cross as root failed: $(cat "$work/out")"
diff -u <(want "" apt-packages.txt apt-packages-cross.txt) "$work/log" || fail "./setup --cross as root"
run_setup 1000 yes || fail "./setup as a user with sudo failed: $(cat "$work/out")"
diff -u <(want sudo apt-packages.txt) "$work/log" || fail "./setup as a user"
if ! command -v sudo >/dev/null; then
    if run_setup 1000 no; then
        fail "./setup as a user without sudo did not refuse"
    fi
    grep 'needs root' "$work/out" >/dev/null || fail "./setup without sudo gives no reason: $(cat "$work/out")"
    [ ! -e "$work/log" ] || fail "./setup without sudo ran: $(cat "$work/log")"
fi
for args in --bogus "--cross extra"; do
    # shellcheck disable=SC2086 # the words are the arguments
    ! run_setup 0 no $args || fail "./setup took the arguments $args"
    [ ! -e "$work/log" ] || fail "./setup $args ran: $(cat "$work/log")"
done

[ "$status" = 0 ] && echo "two package lists, installed by ./setup as root and through sudo"
exit "$status"

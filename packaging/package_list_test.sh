#!/usr/bin/env bash
# The package lists and ./setup: apt-packages.txt (building and testing) and
# apt-packages-cross.txt (the cross builds) each name one Debian package per
# line and no package twice; .ci/cross runs ./setup --cross (the README's
# commands and .ci/run are quick_start_test.sh's).  ./setup itself, run with
# stand-ins for id, sudo, apt-get and dpkg-query, installs exactly the main
# list (and the cross list with --cross) when dpkg lacks any of its
# packages: as root through apt-get itself, with no sudo on the machine; as
# another user through sudo; and without sudo it refuses with a reason.
# When dpkg has them all, it installs nothing and needs neither root nor
# sudo.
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

grep -xE ' *\./setup --cross' "$src/.ci/cross" >/dev/null || fail ".ci/cross does not run ./setup --cross"

# ./setup with the stand-ins of setup_stand_ins.sh.
# shellcheck source-path=SCRIPTDIR source=setup_stand_ins.sh
. "$src/packaging/setup_stand_ins.sh"
fake=$work/bin
mkdir "$fake"
write_setup_stand_ins "$fake"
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
run_setup() { # uid sudo(yes/no) [arguments...], with FAKE_INSTALLED and FAKE_STATUS
    local uid=$1 sudo=$2
    shift 2
    rm -rf "$work/path" "$work/log"
    mkdir "$work/path"
    cp "$fake/id" "$fake/apt-get" "$fake/dpkg-query" "$work/path/"
    [ "$sudo" = no ] || cp "$fake/sudo" "$work/path/"
    (cd / && FAKE_UID=$uid LOG=$work/log PATH="$work/path:$PATH" FAKE_INSTALLED=${FAKE_INSTALLED-} \
        FAKE_STATUS=${FAKE_STATUS-} sh "$src/setup" "$@") >"$work/out" 2>&1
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
# With dpkg having every package, nothing is installed and nothing asked of
# root, even for a user without sudo; one package missing, or in any state
# short of installed, installs the list.
all_but() { names apt-packages.txt | grep -vx "$1" | xargs; }
if ! FAKE_INSTALLED=all run_setup 1000 no; then
    fail "./setup with every package installed failed: $(cat "$work/out")"
fi
[ ! -e "$work/log" ] || fail "./setup with every package installed ran: $(cat "$work/log")"
grep -x 'setup: the packages of apt-packages.txt are installed' "$work/out" >/dev/null ||
    fail "./setup with every package installed does not say so: $(cat "$work/out")"
for state in not-installed config-files half-installed unpacked; do
    FAKE_INSTALLED=$(all_but valgrind) FAKE_STATUS=$state run_setup 0 no ||
        fail "./setup with valgrind $state failed: $(cat "$work/out")"
    diff -u <(want "" apt-packages.txt) "$work/log" || fail "./setup with valgrind $state"
    grep -x 'setup: missing: valgrind; installing the packages of apt-packages.txt' "$work/out" \
        >/dev/null || fail "./setup does not name the missing valgrind ($state): $(cat "$work/out")"
done
FAKE_INSTALLED=$(names apt-packages.txt | xargs) run_setup 0 no --cross ||
    fail "./setup --cross without the cross packages failed: $(cat "$work/out")"
diff -u <(want "" apt-packages.txt apt-packages-cross.txt) "$work/log" ||
    fail "./setup --cross without the cross packages"

# A list it cannot read is a failure, never "installed".
mkdir "$work/alone"
cp "$src/setup" "$work/alone/"
if (PATH="$fake:$PATH" LOG=$work/log FAKE_UID=0 FAKE_INSTALLED=all sh "$work/alone/setup") \
    >"$work/out" 2>&1; then
    fail "./setup without its list succeeded: $(cat "$work/out")"
fi
grep -x 'setup: cannot read apt-packages.txt' "$work/out" >/dev/null ||
    fail "./setup without its list gives no reason: $(cat "$work/out")"

# --help answers on standard output and installs nothing.
rm -f "$work/log"
if ! (LOG=$work/log PATH="$fake:$PATH" FAKE_UID=1000 sh "$src/setup" --help) >"$work/help" 2>"$work/err" ||
    ! grep -qx 'usage: ./setup \[--cross\]' "$work/help" || [ -s "$work/err" ]; then
    fail "./setup --help: $(cat "$work/help" "$work/err")"
fi
[ ! -e "$work/log" ] || fail "./setup --help ran: $(cat "$work/log")"

for args in --bogus "--cross extra"; do
    # shellcheck disable=SC2086 # the words are the arguments
    ! run_setup 0 no $args || fail "./setup took the arguments $args"
    [ ! -e "$work/log" ] || fail "./setup $args ran: $(cat "$work/log")"
done

[ "$status" = 0 ] && echo "two package lists, installed by ./setup as root and through sudo"
exit "$status"

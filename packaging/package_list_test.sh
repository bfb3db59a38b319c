#!/usr/bin/env bash
# The one package list: apt-packages.txt names one Debian package per line,
# and the README's set-up command and .ci/run both install exactly it, with
# the same apt-get command.
#
# usage: package_list_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

packages=$(sed 's/#.*//' "$src/apt-packages.txt" | xargs -n1)
[ -n "$packages" ] || fail "apt-packages.txt names no package"
bad=$(grep -vxE '[a-z0-9][a-z0-9+.-]+' <<<"$packages" || true)
[ -z "$bad" ] || fail "not package names: $bad"
dups=$(sort <<<"$packages" | uniq -d)
[ -z "$dups" ] || fail "named twice: $dups"
crowded=$(sed 's/#.*//' "$src/apt-packages.txt" | awk 'NF > 1 { print NR }')
[ -z "$crowded" ] || fail "apt-packages.txt lines naming more than one package: $crowded"

# The command of each that installs from the list, with sudo and $SUDO
# taken for the same.
install_command() { # file
    # shellcheck disable=SC2016
    grep -oE '(sudo|\$SUDO) apt-get install [^&|;]*apt-packages\.txt\)' "$1" | sed 's/^\$SUDO/sudo/'
}
readme=$(install_command "$src/README.md")
ci=$(install_command "$src/.ci/run")
# shellcheck disable=SC2016
want='sudo apt-get install -y --no-install-recommends $(sed '"'s/#.*//'"' apt-packages.txt)'
[ "$readme" = "$want" ] || fail "the README's set-up command is not: $want (found: $readme)"
[ "$ci" = "$want" ] || fail ".ci/run's install command is not: $want (found: $ci)"

[ "$status" = 0 ] && echo "one package list, read by the README and .ci/run"
exit "$status"

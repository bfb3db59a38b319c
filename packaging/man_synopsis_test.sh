#!/usr/bin/env bash
# The manual's declarations are the header's: each public function, macro
# and data object appears, as record_stream.h declares it, in the SYNOPSIS
# of the page that names it, and a topic page names and shows nothing else;
# the handler types are in the SYNOPSIS of a topic page; and
# record_stream(3)'s copy of RSTREAM has the header's members.
# Comments and runs of blanks aside, every line must be the same.
#
# usage: man_synopsis_test.sh HEADER MAN3_DIR NAMES_FILE
set -euo pipefail
header=$1
man3=$2
names=$3
command -v groff >/dev/null || { echo "groff not found: cannot read the pages"; exit 77; }
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

render() { groff -man -Tascii -P-cbou -rLL=250n "$man3/$1" 2>/dev/null; }
# Comments out, blanks squeezed, no blanks at the ends of a line.
normal() { sed 's#/\*.*\*/##; s/[[:space:]][[:space:]]*/ /g; s/^ //; s/ $//'; }
synopsis() { render "$1" | awk '/^SYNOPSIS/ { s = 1; next } /^[A-Z]/ { s = 0 } s' | normal; }
# The header without its comments, one declaration a line (clang-formatted).
declarations=$(perl -0pe 's#/\*.*?\*/##gs' "$header" | normal | grep .)

while read -r kind name page; do
    [ "$kind" != page ] || continue
    case "$kind" in
    function) line=$(grep -m1 -E "^[A-Za-z].*[ *]$name\\(" <<<"$declarations") ;;
    macro) line=$(grep -m1 -E "^#define $name " <<<"$declarations") ;;
    object) line=$(grep -m1 -E "^extern .*[ *]$name(\\[|;)" <<<"$declarations") ;;
    *) continue ;;
    esac
    if [ -z "$line" ]; then
        fail "$name: no declaration found in $header"
    elif [ "$page" = - ]; then
        fail "$name: named by no page"
    elif ! grep -qxF "$line" <<<"$(synopsis "$page")"; then
        fail "$name: the SYNOPSIS of $page does not show \"$line\""
    fi
done <"$names"

# The other way round: each topic page names and shows public names only, so
# that a name dropped from the header leaves no page behind.
for p in "$man3"/rs_*.3; do
    page=$(basename "$p")
    named=$(sed -n '/^\.SH NAME$/,/\\-/p' "$p" | sed '1d; s/\\-.*//' | tr ',\n' '  ')
    for name in $named; do
        grep -qxF "$name $page" <<<"$(cut -d' ' -f2,3 "$names")" ||
            fail "$page names $name, which the header does not declare"
    done
    while IFS= read -r line; do
        grep -qxF "$line" <<<"$declarations" || fail "$page shows \"$line\", which the header does not declare"
    done < <(synopsis "$page" | grep -E '\);$|^#define |^extern ')
done

all_synopses=$(for p in "$man3"/rs_*.3; do synopsis "$(basename "$p")"; done)
while IFS= read -r line; do
    grep -qxF "$line" <<<"$all_synopses" || fail "no topic page's SYNOPSIS shows \"$line\""
done < <(grep -E '^typedef [^{]*\(\*' <<<"$declarations")

record() { sed -n '/^typedef struct RSTREAM {$/,/^} RSTREAM;$/p'; }
if ! diff -u --label "$header" --label "record_stream(3)" <(record <<<"$declarations") \
    <(render record_stream.3 | normal | record); then
    fail "record_stream(3) shows another RSTREAM than the header"
fi
[ "$status" = 0 ] && echo "the manual's declarations are the header's"
exit "$status"

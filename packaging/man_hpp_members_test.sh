#!/usr/bin/env bash
# record_stream.hpp(3) names every public name of the C++ layer in its
# SYNOPSIS: each type of namespace rs at the start of a line, and each public
# member of a class (function as "name(", data member, alias or enumerator as
# a word) in that class's block: its line and the indented lines under it.
# The names are read from the header's public part, above its implementation
# details; operators, constructors and friends are not names of their own.
#
# usage: man_hpp_members_test.sh HEADER PAGE
set -euo pipefail
header=$1
page=$2
command -v groff >/dev/null || { echo "groff not found: cannot read the page"; exit 77; }

synopsis=$(groff -man -Tascii -P-cbou -rLL=250n "$page" 2>/dev/null |
    awk '/^SYNOPSIS/ { s = 1; next } /^[A-Z]/ { s = 0 } s')

# One line per name: "top NAME" or "CLASS function|word NAME".
names=$(perl -e '
    local $/;
    my $text = <>;
    $text =~ s/\/\/ Implementation details.*$//s;
    $text =~ s/\/\*.*?\*\///gs;
    $text =~ s/\/\/[^\n]*//g;
    $text =~ s/^.*?namespace rs \{//s;
    my @scopes;                                  # [name, public] per class
    my ($enum, $detail) = (0, 0);
    for (split /\n/, $text) {
        next if /^\s*#/;
        if (/^namespace \w*detail \{/) { $detail = 1; next; }
        if ($detail) { $detail = 0 if /^\}/; next; }
        if (/^(?:template <[^>]*> )?(?:class|struct) (?:\[\[nodiscard\]\] )?(\w+)[^;]*\{\s*$/) {
            print "top $1\n" unless @scopes;
            push @scopes, [$1, /\bstruct\b/ ? 1 : 0];
            next;
        }
        if (/^(?:class|struct) (\w+)[^;(]*;/ && !@scopes) { print "top $1\n"; next; }
        if (/^(\s*)enum class (\w+)/) {
            my $owner = @scopes ? $scopes[-1][0] : $2;
            print @scopes ? "$owner word $2\n" : "top $2\n" if !@scopes || $scopes[-1][1];
            $enum = $owner;
            if (/\{(.*)\}/) { print "$owner word $_\n" for map { s/\s//gr } grep /\w/, split /,/, $1; $enum = 0; }
            next;
        }
        if ($enum) { if (/^\s*\}/) { $enum = 0; } elsif (/^\s*(\w+)\s*,?\s*$/) { print "$enum word $1\n"; } next; }
        if (/^\s*(public|private|protected):/) { $scopes[-1][1] = $1 eq "public" ? 1 : 0; next; }
        if (/^\};/ && @scopes) { pop @scopes; next; }
        if (!@scopes) {
            print "top $1\n" if /^using (\w+) =/ || /^inline [^(]*\b(\w+)\(/;
            next;
        }
        next unless @scopes == 1 && $scopes[-1][1];
        my $class = $scopes[-1][0];
        next if /\b(operator|friend|static_assert)\b/ || /^\s*:/;
        if (/^\s+using (\w+) =/) { print "$class word $1\n"; next; }
        if (/^\s+[^(=;]*?\b(\w+)\(/) {
            print "$class function $1\n" unless $1 eq $class;
            next;
        }
        print "$class word $1\n" if /^\s+[\w:<>]+(?:\s*[*&])?\s+\*?(\w+);/;
    }
' "$header" | sort -u)

[ -n "$names" ] || { echo "FAIL: no public names read from $header"; exit 1; }
# The synopsis block of a class: the line declaring it and the indented
# lines under it.
block() {
    awk -v c="$1" '
        function indent() { match($0, /^ */); return RLENGTH }
        b && $0 ~ /[^ ]/ && indent() > base { print; next }
        { b = 0 }
        $0 ~ "(class|struct|enum class) " c "([^A-Za-z0-9_]|$)" { b = 1; base = indent(); print }
    ' <<<"$synopsis"
}
status=0
while read -r owner kind name; do
    if [ "$owner" = top ]; then
        grep -qE "(^|[^A-Za-z0-9_:])$kind([^A-Za-z0-9_]|$)" <<<"$synopsis" || {
            echo "FAIL: rs::$kind is not in the SYNOPSIS of $(basename "$page")"
            status=1
        }
        continue
    fi
    text=$(block "$owner")
    case "$kind" in
    function) pattern="(^|[^A-Za-z0-9_])$name\\(" shown="$owner::$name()" ;;
    *) pattern="(^|[^A-Za-z0-9_])$name([^A-Za-z0-9_]|$)" shown="$owner::$name" ;;
    esac
    grep -qE "$pattern" <<<"$text" || {
        echo "FAIL: $shown is not in the SYNOPSIS of $(basename "$page") under $owner"
        status=1
    }
done <<<"$names"
[ $status = 0 ] && echo "$(wc -l <<<"$names") public names, each in the SYNOPSIS"
exit $status

# shellcheck shell=bash disable=SC2154
# Sourced by the packaging checks: the public interface as configuring read it
# from the header, in the names file (record_stream/public_names.cmake) whose
# path is in $names.  Its lines are "kind name page": a function, object
# (data) or macro with the manual page that documents it, and "page FILE -"
# for every section 3 page.

[ -s "$names" ] || { echo "FAIL: no names file: $names" >&2; exit 1; }

# Every name the shared library exports: the functions and the data.
expected_symbols() {
    awk '$1 == "function" || $1 == "object" { print $2 }' "$names" | sort -u
}

# The section 3 pages, one file name a line.
expected_pages() {
    awk '$1 == "page" { print $2 }' "$names"
}

# "name page" for every public name that is not a page of its own: its page
# in section 3 is a link to the page that documents it.
expected_links() {
    awk '$1 != "page" && $3 != $2 ".3" { print $2, $3 }' "$names"
}

# "name TITLE" for every public name: man shows the page with that title.
expected_titles() {
    awk '$1 != "page" { t = toupper($3); sub(/\.3$/, "", t); print $2, t }' "$names"
}

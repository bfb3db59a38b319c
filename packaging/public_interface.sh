# shellcheck shell=bash disable=SC2154
# Sourced by the packaging checks: the public interface as the header
# declares it.  Needs $src, the source folder.

# Every function the header declares, and the table of standard streams.
expected_symbols() {
    grep -v '^#define' "$src/record_stream/include/record_stream.h" |
        grep -oE '\b(rs|str)_[a-z_0-9]+ *\(' |
        sed 's/ *($//' | sort -u
    echo rs_std_streams
}

# The functions alone: each has its manual page.
expected_functions() {
    expected_symbols | grep -vx rs_std_streams
}

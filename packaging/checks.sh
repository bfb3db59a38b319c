# shellcheck shell=bash disable=SC2154
# Sourced by the packaging checks: the checks of an installed tree that the
# install and the Debian packages share.  Needs $src, the source folder, and
# $work, a scratch folder.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# pkg-config's answer to these arguments, split into words in the array named
# by the first: pkg-config gives the spaces in paths escaped for a shell, a
# backslash before each, and xargs undoes that as a shell would, with no eval
# of paths.
# shellcheck disable=SC2034 # pc_words is the caller's array
pkg_config_words() { # array pkg-config-arguments...
    local -n pc_words=$1
    local pc_out pc_list
    shift
    pc_out=$(pkg-config "$@") || fail "pkg-config $* failed"
    pc_list=$(xargs -r printf '%s\n' <<<"$pc_out") || fail "pkg-config $* gave: $pc_out"
    pc_words=()
    [ -z "$pc_list" ] || mapfile -t pc_words <<<"$pc_list"
}

# A path escaped for pkg-config, to give it as a variable's value: every
# character but letters, digits and "/._-" behind a backslash.
pkg_config_escape() { # path
    sed 's/[^A-Za-z0-9/._-]/\\&/g' <<<"$1"
}

# The record the consumer programs read, in $work/record.txt.
write_record() {
    printf '12345, "Hello, World!"\n' >"$work/record.txt"
}

# fldprobe's input for a run of an installed program, and whether the
# program's output shows it read the record.
probe_input() {
    printf '1, 2, 3, 4, 5, 6, Y, "Hi"\n'
}
probe_output_ok() { # output
    grep -x ' *String field: Hi' <<<"$1" >/dev/null
}

# Options for configuring the consumers below (none unless a check sets some).
consumer_options=()

# The C++ consumer built through find_package against the tree at prefix
# reads the record; run with LD_LIBRARY_PATH set to library_dir if given.
check_cpp_consumer() { # prefix [library_dir]
    local out run=("$work/consumer_cpp/consumer")
    [ -z "${2-}" ] || run=(env LD_LIBRARY_PATH="$2" "${run[@]}")
    rm -rf "$work/consumer_cpp"
    cmake -S "$src/packaging/consumer_cpp" -B "$work/consumer_cpp" -G Ninja \
        -DCMAKE_PREFIX_PATH="$1" "${consumer_options[@]}" >/dev/null
    cmake --build "$work/consumer_cpp" >/dev/null
    out=$("${run[@]}" "$work/record.txt")
    [ "$out" = "12345.000 [Hello, World!]" ] || fail "C++ consumer printed: $out"
}

# The README's C++ example (the block after "<!-- test: cpp-program
# readings -->") in $work/readings.cpp, and the output the README shows for it
# in $work/readings.want.
readme_cpp_example() {
    awk '/^<!-- test: cpp-program readings -->$/ { found = 1; next }
         found && !inside && /^```/ { inside = 1; next }
         inside && /^```$/ { exit }
         inside { print }' "$src/README.md" >"$work/readings.cpp"
    awk '/^\$ \.\/readings / { on = 1; next }
         on && (/^\$ / || /^```$/) { exit }
         on { print }' "$src/README.md" >"$work/readings.want"
    if [ ! -s "$work/readings.cpp" ] || [ ! -s "$work/readings.want" ]; then
        fail "the README's C++ example or its output is missing"
    fi
}

# A C++ example program prints what the README shows; run with LD_LIBRARY_PATH
# set to library_dir if given.
check_readings_output() { # what program [library_dir]
    local what=$1 run=("$2")
    [ -z "${3-}" ] || run=(env LD_LIBRARY_PATH="$3" "${run[@]}")
    "${run[@]}" "$src/record_stream/examples/readings.txt" >"$work/readings.got" ||
        fail "$what failed"
    cmp -s "$work/readings.want" "$work/readings.got" ||
        fail "$what printed: $(cat "$work/readings.got")"
}

# The README's C++ example, built through find_package against the tree at
# prefix, with exceptions and with -fno-exceptions, prints what the README
# shows.
check_hpp_consumer() { # prefix [library_dir]
    local exceptions
    readme_cpp_example
    for exceptions in ON OFF; do
        rm -rf "$work/consumer_hpp"
        cmake -S "$src/packaging/consumer_hpp" -B "$work/consumer_hpp" -G Ninja \
            -DCMAKE_PREFIX_PATH="$1" -DPROGRAM="$work/readings.cpp" \
            -DEXCEPTIONS="$exceptions" "${consumer_options[@]}" >/dev/null
        cmake --build "$work/consumer_hpp" >/dev/null
        check_readings_output "README's C++ example (find_package, exceptions $exceptions)" \
            "$work/consumer_hpp/consumer" "${2-}"
    done
}

# man, given these arguments, shows the page titled TITLE(3); true where man
# is not installed.
man_shows() { # TITLE man-arguments...
    local title=$1
    shift
    command -v man >/dev/null || return 0
    MANPAGER=cat MANWIDTH=80 man "$@" 2>&1 | grep "^$title(3)" >/dev/null
}

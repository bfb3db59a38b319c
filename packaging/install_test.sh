#!/usr/bin/env bash
# Installs the project into temporary prefixes, once with the static library
# and once with the shared one, and checks what a user of the installed tree
# gets: the files, a manual page for every function, the exported symbols and
# SONAME of the shared library, the installed programs running without
# LD_LIBRARY_PATH (also after the prefix is moved), a C program built through
# pkg-config and C++ programs built through find_package, all reading a
# record; the README's C++ example built through both, with and without
# exceptions.  The static build is configured as on a machine without GoogleTest
# and Google Benchmark: it skips the tests and benchmarks and still builds.
#
# usage: install_test.sh SOURCE_DIR NAMES_FILE
#   NAMES_FILE: the public names a configure wrote (record_stream/public_names.txt)
set -euo pipefail

src=$(cd "$1" && pwd)
names=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A folder whose name holds a space, as a user's may.  (Not a quote: where
# pkg-config finds its .pc file in a folder with a quote, it gives nothing;
# a TMPDIR with a quote shows what the check does then.)
work="$scratch/p a b"
mkdir "$work"
unset LD_LIBRARY_PATH

# shellcheck source=packaging/public_interface.sh
. "$src/packaging/public_interface.sh"
# shellcheck source=packaging/checks.sh
. "$src/packaging/checks.sh"

write_record

expected_files() {
    cat <<EOF
bin/fldprobe
bin/hexcoat
include/record_stream.h
include/record_stream.hpp
lib/cmake/record_stream/record_stream-config-version.cmake
lib/cmake/record_stream/record_stream-config.cmake
lib/cmake/record_stream/record_stream-targets-release.cmake
lib/cmake/record_stream/record_stream-targets.cmake
lib/pkgconfig/record_stream.pc
share/man/man1/fldprobe.1
share/man/man1/hexcoat.1
EOF
    expected_pages | sed 's|^|share/man/man3/|'
    expected_links | sed 's|^\([^ ]*\) .*|share/man/man3/\1.3|'
}

build_and_install() { # kind shared(ON/OFF) [cmake options...]
    local kind=$1 shared=$2
    shift 2
    cmake -S "$src" -B "$work/build-$kind" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_SHARED_LIBS="$shared" "$@" >"$work/configure-$kind.log"
    cmake --build "$work/build-$kind" >/dev/null
    cmake --install "$work/build-$kind" --prefix "$work/prefix-$kind" >/dev/null
}

# Every public name has its page in section 3: a topic page is installed as
# it is, any other name's page includes the topic page; and man, asked for
# the name, shows the topic page.
check_man_pages() { # prefix
    local prefix=$1 page name title
    for page in $(expected_pages); do
        cmp -s "$src/record_stream/man/$page" "$prefix/share/man/man3/$page" ||
            fail "man3/$page is not the page of the sources"
    done
    while read -r name page; do
        [ "$(cat "$prefix/share/man/man3/$name.3")" = ".so man3/$page" ] ||
            fail "man3/$name.3 does not include $page"
    done < <(expected_links)
    while read -r name title; do
        man_shows "$title" -M "$prefix/share/man" 3 "$name" || fail "man $name does not show $title(3)"
    done < <(expected_titles)
    if command -v man >/dev/null; then
        MANPAGER=cat MANWIDTH=80 man -M "$prefix/share/man" 3 record_stream.hpp 2>&1 |
            grep '^RECORD_STREAM.HPP(3)' >/dev/null || fail "man record_stream.hpp shows no page"
    fi
}

# The installed programs run as installed, with nothing in the environment
# to find the library.
check_programs() { # prefix
    local prefix=$1 out
    out=$(probe_input | "$prefix/bin/fldprobe" 2>&1) || fail "installed fldprobe failed: $out"
    probe_output_ok "$out" || fail "installed fldprobe printed: $out"
    printf 'a=b\n' >"$work/plain.txt"
    "$prefix/bin/hexcoat" -e "$work/plain.txt" "$work/coded.qp" >/dev/null ||
        fail "installed hexcoat failed"
    [ "$(cat "$work/coded.qp")" = "a=3Db" ] || fail "installed hexcoat wrote: $(cat "$work/coded.qp")"
    # hexcoat, built without exception tables and linked --as-needed, loads
    # nothing but the C library.
    if command -v readelf >/dev/null; then
        out=$(readelf -d "$prefix/bin/hexcoat" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' |
            grep -vx 'libc\.so\.[0-9.]*' || true)
        [ -z "$out" ] || fail "installed hexcoat needs more than the C library: $out"
    fi
}

check_consumers() { # prefix
    local prefix=$1
    local out

    # C, through pkg-config; a shared library is found through the run path
    # the program is linked with.
    export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
    local pc=()
    case $prefix in
    *[\'\"\\]*)
        # pkg-config escapes the spaces of the folder it found the .pc file
        # in, but not its quotes or backslashes, and then gives nothing at
        # all: here the prefix is given to it.
        echo "pkg-config cannot take the quotes in $prefix: giving it the prefix"
        pc=(--define-variable=prefix="$(pkg_config_escape "$prefix")")
        ;;
    esac
    local cflags libs libdir
    pkg_config_words cflags "${pc[@]}" --cflags record_stream
    pkg_config_words libs "${pc[@]}" --libs record_stream
    pkg_config_words libdir "${pc[@]}" --variable=libdir record_stream
    [ "${#libdir[@]}" = 1 ] || fail "pkg-config --variable=libdir gives ${libdir[*]}"
    cc -std=c99 -Wall -Wextra -Wpedantic -Wshadow -Werror "${cflags[@]}" \
        "$src/packaging/consumer_c/main.c" "${libs[@]}" -Wl,-rpath,"${libdir[0]}" -o "$work/consumer_c"
    out=$("$work/consumer_c" "$work/record.txt")
    [ "$out" = "12345 [Hello, World!]" ] || fail "C consumer printed: $out"

    # C++ with record_stream.hpp, the README's example, through pkg-config,
    # with and without exceptions.
    readme_cpp_example
    local flags
    for flags in -fexceptions -fno-exceptions; do
        c++ -std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Werror "$flags" "${cflags[@]}" \
            "$work/readings.cpp" "${libs[@]}" -Wl,-rpath,"${libdir[0]}" -o "$work/readings"
        check_readings_output "README's C++ example (pkg-config, $flags)" "$work/readings"
    done

    # C++, through find_package.
    check_cpp_consumer "$prefix"
    check_hpp_consumer "$prefix"
    unset PKG_CONFIG_PATH
}

# ---- static (the default), without the test and benchmark frameworks ------
build_and_install static OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
for framework in GoogleTest "Google Benchmark"; do
    [ "$(grep -c "^-- $framework not found" "$work/configure-static.log")" = 1 ] ||
        fail "configuring without $framework does not say once that its part is skipped"
done
[ ! -e "$work/build-static/CTestTestfile.cmake" ] || fail "tests configured without GoogleTest"
prefix="$work/prefix-static"
(cd "$prefix" && find . -type f | sed 's|^\./||' | sort) >"$work/files-static"
{ expected_files; echo lib/librecord_stream.a; } | sort >"$work/want-static"
diff -u "$work/want-static" "$work/files-static" || fail "installed files (static)"
check_man_pages "$prefix"
check_programs "$prefix"
check_consumers "$prefix"

# ---- shared --------------------------------------------------------------
build_and_install shared ON -DRS_BUILD_TESTS=OFF -DRS_BUILD_BENCHMARKS=OFF
prefix="$work/prefix-shared"
lib="$prefix/lib/librecord_stream.so"
[ -L "$lib" ] || fail "librecord_stream.so is not a link to the versioned library"
readelf -d "$lib" | grep 'SONAME.*\[librecord_stream\.so\.2\]' >/dev/null || fail "SONAME"
[ -f "$(readlink -f "$lib")" ] || fail "versioned library missing"
case "$(basename "$(readlink -f "$lib")")" in
librecord_stream.so.2.*) ;;
*) fail "library file is not librecord_stream.so.2.x" ;;
esac
[ ! -e "$prefix/include/record_stream_internal.h" ] || fail "internal header installed"
nm -D --defined-only "$lib" | awk '$2 != "A" { print $3 }' | sed 's/@.*//' | sort -u \
    >"$work/exported"
expected_symbols | sort -u >"$work/public"
diff -u "$work/public" "$work/exported" || fail "exported symbols differ from the public interface"
# shellcheck disable=SC2016
readelf -d "$prefix/bin/fldprobe" | grep -F 'runpath: [$ORIGIN/../lib]' >/dev/null ||
    fail "installed fldprobe's run path is not \$ORIGIN/../lib"
check_man_pages "$prefix"
check_programs "$prefix"
check_consumers "$prefix"
# The run path is relative: a moved prefix keeps working.
mv "$prefix" "$work/moved-prefix"
check_programs "$work/moved-prefix"

echo "install, man pages, programs, consumers and symbols: all as expected"

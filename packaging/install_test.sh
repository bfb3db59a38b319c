#!/usr/bin/env bash
# Installs the project into temporary prefixes, once with the static library
# and once with the shared one, and checks what a user of the installed tree
# gets: the files, the exported symbols and SONAME of the shared library, a C
# program built through pkg-config and a C++ program built through
# find_package, both reading a record; then builds the Debian package and
# checks its contents.
#
# usage: install_test.sh SOURCE_DIR
set -euo pipefail

src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

printf '12345, "Hello, World!"\n' >"$work/record.txt"

# The public interface: every function the header declares, and the table
# of standard streams.
expected_symbols() {
    grep -v '^#define' "$src/record_stream/include/record_stream.h" |
        grep -oE '\b(rs|str)_[a-z_0-9]+ *\(' |
        sed 's/ *($//' | sort -u
    echo rs_std_streams
}

expected_files() {
    cat <<EOF
bin/fldprobe
bin/hexcoat
include/record_stream.h
lib/cmake/record_stream/record_stream-config-version.cmake
lib/cmake/record_stream/record_stream-config.cmake
lib/cmake/record_stream/record_stream-targets-release.cmake
lib/cmake/record_stream/record_stream-targets.cmake
lib/pkgconfig/record_stream.pc
share/man/man1/fldprobe.1
share/man/man1/hexcoat.1
share/man/man3/record_stream.3
EOF
}

build_and_install() { # kind shared(ON/OFF)
    local kind=$1 shared=$2
    cmake -S "$src" -B "$work/build-$kind" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_SHARED_LIBS="$shared" -DRS_BUILD_TESTS=OFF -DRS_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build "$work/build-$kind" >/dev/null
    cmake --install "$work/build-$kind" --prefix "$work/prefix-$kind" >/dev/null
}

check_consumers() { # prefix
    local prefix=$1
    local out
    export LD_LIBRARY_PATH="$prefix/lib"

    # C, through pkg-config.
    export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
    # shellcheck disable=SC2046
    cc -std=c99 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags record_stream) \
        "$src/packaging/consumer_c/main.c" $(pkg-config --libs record_stream) \
        -o "$work/consumer_c"
    out=$("$work/consumer_c" "$work/record.txt")
    [ "$out" = "12345 [Hello, World!]" ] || fail "C consumer printed: $out"

    # C++, through find_package.
    rm -rf "$work/consumer_cpp"
    cmake -S "$src/packaging/consumer_cpp" -B "$work/consumer_cpp" -G Ninja \
        -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work/consumer_cpp" >/dev/null
    out=$("$work/consumer_cpp/consumer" "$work/record.txt")
    [ "$out" = "12345.000 [Hello, World!]" ] || fail "C++ consumer printed: $out"
    unset LD_LIBRARY_PATH PKG_CONFIG_PATH
}

# ---- static (the default) ----------------------------------------------
build_and_install static OFF
prefix="$work/prefix-static"
(cd "$prefix" && find . -type f | sed 's|^\./||' | sort) >"$work/files-static"
{ expected_files; echo lib/librecord_stream.a; } | sort >"$work/want-static"
diff -u "$work/want-static" "$work/files-static" || fail "installed files (static)"
check_consumers "$prefix"

# ---- shared --------------------------------------------------------------
build_and_install shared ON
prefix="$work/prefix-shared"
lib="$prefix/lib/librecord_stream.so"
[ -L "$lib" ] || fail "librecord_stream.so is not a link to the versioned library"
readelf -d "$lib" | grep -q 'SONAME.*\[librecord_stream\.so\.2\]' || fail "SONAME"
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
check_consumers "$prefix"

# ---- Debian package --------------------------------------------------------
(cd "$work/build-static" && cpack -G DEB >/dev/null)
deb=$(ls "$work"/build-static/*.deb)
dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '/$' | sed 's|^\./usr/||' | sort \
    >"$work/deb-files"
{ expected_files; echo lib/librecord_stream.a; } | sort >"$work/want-deb"
diff -u "$work/want-deb" "$work/deb-files" || fail "package contents"
dpkg-deb -f "$deb" Package Version Architecture | grep -q '^Version: 2\.0\.0' ||
    fail "package version"

echo "install, consumers, symbols and package: all as expected"

#!/usr/bin/env bash
# Builds the Debian packages with make-debs.sh and checks them: the files of
# each, the dependencies between them, stripped binaries, compressed manual
# pages, the copyright file and changelog, a real maintainer address and an
# extended description; unpacked, the programs run, C and C++ programs build
# against the -dev package, and the pages show; and lintian, when installed,
# reports no errors.  Exits 77 (skipped) without the
# Debian packaging tools.
#
# usage: deb_test.sh SOURCE_DIR NAMES_FILE
#   NAMES_FILE: the public names a configure wrote (record_stream/public_names.txt)
set -euo pipefail

for tool in dpkg-deb dpkg-shlibdeps dpkg-buildflags; do
    command -v "$tool" >/dev/null || { echo "$tool not found: cannot build Debian packages"; exit 77; }
done

src=$(cd "$1" && pwd)
names=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A folder whose name holds a space and a quote, as a user's may.
work="$scratch/p a'b"
mkdir "$work"

# shellcheck source=packaging/public_interface.sh
. "$src/packaging/public_interface.sh"
# shellcheck source=packaging/checks.sh
. "$src/packaging/checks.sh"

bash "$src/packaging/make-debs.sh" "$src" "$work/out" >/dev/null
arch=$(dpkg --print-architecture)
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
lib=$(echo "$work"/out/librecord-stream2_*_"$arch".deb)
dev=$(echo "$work"/out/librecord-stream-dev_*_"$arch".deb)
tools=$(echo "$work"/out/record-stream-tools_*_"$arch".deb)
if [ "$(find "$work/out" -type f | wc -l)" != 3 ] || [ ! -f "$lib" ] || [ ! -f "$dev" ] ||
    [ ! -f "$tools" ]; then
    fail "not the three packages: $(cd "$work/out" && echo *)"
fi

field() { dpkg-deb -f "$1" "$2"; }
contents() { # package: its paths, "path -> target" for links
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 ($7 == "->" ? " -> " $8 : "") }' | sort
}
docs() { # package name
    printf 'usr/share/doc/%s/%s\n' "$1" changelog.Debian.gz "$1" copyright
}

version=$(field "$lib" Version)

# ---- contents --------------------------------------------------------------
{
    echo "usr/lib/$ma/librecord_stream.so.2 -> librecord_stream.so.${version%%-*}"
    echo "usr/lib/$ma/librecord_stream.so.${version%%-*}"
    docs librecord-stream2
} | sort >"$work/want"
contents "$lib" | diff -u "$work/want" - || fail "librecord-stream2 contents"

{
    echo usr/include/record_stream.h
    echo usr/include/record_stream.hpp
    for f in librecord_stream.a "librecord_stream.so -> librecord_stream.so.2" pkgconfig/record_stream.pc \
        cmake/record_stream/record_stream-config-version.cmake cmake/record_stream/record_stream-config.cmake \
        cmake/record_stream/record_stream-targets-release.cmake cmake/record_stream/record_stream-targets.cmake; do
        echo "usr/lib/$ma/$f"
    done
    expected_pages | sed 's|.*|usr/share/man/man3/&.gz|'
    expected_links | sed 's|^\([^ ]*\) \(.*\)|usr/share/man/man3/\1.3.gz -> \2.gz|'
    docs librecord-stream-dev
} | sort >"$work/want"
contents "$dev" | diff -u "$work/want" - || fail "librecord-stream-dev contents"

{
    printf '%s\n' usr/bin/fldprobe usr/bin/hexcoat usr/share/man/man1/fldprobe.1.gz usr/share/man/man1/hexcoat.1.gz
    docs record-stream-tools
} | sort >"$work/want"
contents "$tools" | diff -u "$work/want" - || fail "record-stream-tools contents"

# ---- control fields ----------------------------------------------------------
for deb in "$lib" "$dev" "$tools"; do
    [ "$(field "$deb" Version)" = "$version" ] || fail "$(basename "$deb"): version"
    field "$deb" Maintainer | grep -E '^[^<]+ <[^@<>]+@[a-z0-9-]+(\.[a-z0-9-]+)+>$' >/dev/null ||
        fail "$(basename "$deb"): maintainer $(field "$deb" Maintainer)"
    field "$deb" Maintainer | grep localhost >/dev/null && fail "$(basename "$deb"): maintainer at localhost"
    [ "$(field "$deb" Description | wc -l)" -ge 3 ] || fail "$(basename "$deb"): no extended description"
done
depends() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//'; }
depends "$dev" | grep -x "librecord-stream2 (= $version)" >/dev/null || fail "-dev does not depend on this very library"
depends "$tools" | grep -E '^librecord-stream2 \(>= [0-9.]+\)$' >/dev/null || fail "tools do not depend on the library"
depends "$tools" | grep -E '^libc6( |$)' >/dev/null || fail "tools do not depend on libc6"
depends "$lib" | grep -E '^libc6( |$)' >/dev/null || fail "library does not depend on libc6"
dpkg-deb -I "$lib" shlibs | grep -x "librecord_stream 2 librecord-stream2 (>= [0-9.]*)" >/dev/null ||
    fail "library's shlibs file"
dpkg-deb -I "$lib" triggers | grep -x "activate-noawait ldconfig" >/dev/null || fail "library's ldconfig trigger"

# ---- unpacked: stripped, and working -----------------------------------------
root="$work/root"
for deb in "$lib" "$dev" "$tools"; do dpkg-deb -x "$deb" "$root"; done
for elf in "$root"/usr/bin/* "$root/usr/lib/$ma"/librecord_stream.so.*.*; do
    if readelf -S "$elf" | grep -E ' \.(symtab|debug_[a-z]+) ' >/dev/null; then
        fail "$(basename "$elf") is not stripped"
    fi
done
if readelf -S "$root/usr/lib/$ma/librecord_stream.a" | grep -E ' \.debug_[a-z]+ ' >/dev/null; then
    fail "librecord_stream.a has debugging information"
fi
out=$(probe_input | LD_LIBRARY_PATH="$root/usr/lib/$ma" "$root/usr/bin/fldprobe") ||
    fail "packaged fldprobe failed"
probe_output_ok "$out" || fail "packaged fldprobe printed: $out"
# Programs built against the unpacked -dev package: through its pkg-config
# file with the shared library, with its static library, and through its
# CMake package.
write_record
export PKG_CONFIG_PATH="$root/usr/lib/$ma/pkgconfig"
# The .pc file is for /usr: the system's directories, which pkg-config leaves
# to the compiler.  The unpacked tree stands in for the system through the
# prefix given to pkg-config (its sysroot cannot be a path with a space).
[ "$(pkg-config --variable=prefix record_stream)" = /usr ] ||
    fail "the .pc file's prefix is $(pkg-config --variable=prefix record_stream), not /usr"
[ -z "$(pkg-config --cflags record_stream)" ] || fail "pkg-config --cflags gives $(pkg-config --cflags record_stream)"
[ "$(pkg-config --libs record_stream | xargs)" = -lrecord_stream ] ||
    fail "pkg-config --libs gives $(pkg-config --libs record_stream)"
cflags=() libs=()
in_root=(--define-variable=prefix="$(pkg_config_escape "$root/usr")")
pkg_config_words cflags "${in_root[@]}" --cflags record_stream
pkg_config_words libs "${in_root[@]}" --libs record_stream
cc -std=c99 "${cflags[@]}" "$src/packaging/consumer_c/main.c" "${libs[@]}" -o "$work/consumer_shared"
cc -std=c99 "${cflags[@]}" "$src/packaging/consumer_c/main.c" \
    "$root/usr/lib/$ma/librecord_stream.a" -o "$work/consumer_static"
unset PKG_CONFIG_PATH
for consumer in consumer_shared consumer_static; do
    out=$(LD_LIBRARY_PATH="$root/usr/lib/$ma" "$work/$consumer" "$work/record.txt")
    [ "$out" = "12345 [Hello, World!]" ] || fail "$consumer printed: $out"
done
# CMake learns the multiarch folder that find_package looks in from the
# compiler's answers, which name files in TMPDIR; with a quote there it cannot
# read them and knows no such folder: here it is told.
case ${TMPDIR-} in
*[\'\"\\]*)
    echo "CMake cannot read the compiler's answers with the quotes in TMPDIR: giving it $ma"
    consumer_options=(-DCMAKE_LIBRARY_ARCHITECTURE="$ma")
    ;;
esac
check_cpp_consumer "$root/usr" "$root/usr/lib/$ma"
check_hpp_consumer "$root/usr" "$root/usr/lib/$ma"
while read -r name title; do
    man_shows "$title" -l "$root/usr/share/man/man3/$name.3.gz" || fail "$name.3.gz does not show $title(3)"
done < <(expected_titles)

# ---- lintian -------------------------------------------------------------------
if command -v lintian >/dev/null; then
    status=0
    # lintian leaves directories of its own in TMPDIR: here they go with $work.
    mkdir "$work/lintian-tmp"
    TMPDIR=$work/lintian-tmp lintian --fail-on error --tag-display-limit 0 "$lib" "$dev" "$tools" >"$work/lintian.log" 2>&1 ||
        status=$?
    grep -v 'running with root privileges' "$work/lintian.log" || true
    [ "$status" = 0 ] || fail "lintian reports errors"
    echo "lintian: no errors"
else
    echo "lintian not installed: the packages were not linted"
fi
echo "Debian packages: all as expected"

#!/usr/bin/env bash
# Builds the three Debian packages, split the way Debian splits a library:
#
#   librecord-stream2     the shared library
#   librecord-stream-dev  header, static library, .so link, pkg-config file,
#                         CMake package and the section 3 manual pages
#   record-stream-tools   fldprobe and hexcoat with their manual pages
#
# Two release builds with Debian's build flags, the whole project shared
# and the library alone static (the -dev package carries both kinds of
# library); the shared build is installed by component into one tree per
# package and the static archive joins the -dev tree.  Binaries are
# stripped, manual pages compressed, and each package gets its copyright
# file and changelog.  The dependencies on the C and C++ runtimes, and the
# tools' dependency on the library, come from dpkg-shlibdeps.
#
# usage: make-debs.sh SOURCE_DIR OUTPUT_DIR
set -euo pipefail
umask 022
usage="usage: packaging/make-debs.sh SOURCE_DIR OUTPUT_DIR"
if [ "${1-}" = --help ]; then
    echo "$usage"
    echo "Builds the three Debian packages of SOURCE_DIR into OUTPUT_DIR."
    exit 0
fi
if [ $# -ne 2 ] || [ -z "$1" ] || [ -z "$2" ] || [ "${1#-}" != "$1" ] || [ "${2#-}" != "$2" ]; then
    echo "$usage" >&2
    exit 2
fi

src=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || { echo "no project version in $src/CMakeLists.txt" >&2; exit 1; }
debversion=$version-1
soversion=${version%%.*}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
maintainer="record_stream developers <maintainers@record-stream.org>"
lib=librecord-stream$soversion
dev=librecord-stream-dev
tools=record-stream-tools

# ---- build and install by component ----------------------------------------
# Debian's build flags, with every hardening feature.  The library folder is
# named, as Debian's own tools name it: CMake guesses it from the compiler's
# output, and gets it wrong where TMPDIR holds a quote.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
build() { # name shared(ON/OFF) [cmake --build options...]
    cmake -S "$src" -B "$work/build-$1" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_SHARED_LIBS="$2" -DRS_BUILD_TESTS=OFF -DRS_BUILD_BENCHMARKS=OFF \
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" -DCMAKE_SKIP_INSTALL_RPATH=ON \
        -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
        -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
        -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
        -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
    cmake --build "$work/build-$1" "${@:3}" >/dev/null
}
build shared ON
build static OFF --target record_stream
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$work/build-shared/CMakeCache.txt")

# The trees sit where dpkg-shlibdeps looks for the packages being built.
root() { echo "$work/debian/$1"; }
install_component() { # build component package
    DESTDIR=$(root "$3") cmake --install "$work/build-$1" --component "$2" >/dev/null
}
install_component shared lib "$lib"
install_component shared dev "$dev"
install_component shared tools "$tools"
install -m 0644 "$work/build-static/record_stream/librecord_stream.a" "$(root "$dev")/usr/$libdir/"

# Every file the shared build installs is in one of the packages: an install
# rule without a component would otherwise be left out unnoticed.
DESTDIR="$work/all" cmake --install "$work/build-shared" >/dev/null
listing() { (cd "$1" && find . ! -type d | sort); }
missing=$(comm -23 <(listing "$work/all") <(for pkg in "$lib" "$dev" "$tools"; do
    listing "$(root "$pkg")"; done | sort))
[ -z "$missing" ] || { printf 'installed, but in no package:\n%s\n' "$missing" >&2; exit 1; }

# ---- strip, compress, document ---------------------------------------------
# As debhelper strips: programs and shared libraries of their symbol tables,
# static libraries of their debugging information.
strip --remove-section=.comment --remove-section=.note "$(root "$tools")"/usr/bin/*
strip --remove-section=.comment --remove-section=.note --strip-unneeded \
    "$(root "$lib")/usr/$libdir"/librecord_stream.so.*.*
strip --remove-section=.comment --remove-section=.note --strip-debug \
    --enable-deterministic-archives "$(root "$dev")/usr/$libdir/librecord_stream.a"

# Manual pages are compressed; a page that only includes another (".so") is
# made a link to it, as Debian's tools do.
for pkg in "$lib" "$dev" "$tools"; do
    mandir=$(root "$pkg")/usr/share/man
    [ -d "$mandir" ] || continue
    find "$mandir" -type f -name '*.[0-9]' | while read -r page; do
        target=$(sed -n '1s/^\.so \(man[0-9]\/[^ ]*\)$/\1/p' "$page")
        if [ -n "$target" ] && [ "$(wc -l <"$page")" -eq 1 ]; then
            rm "$page"
            if [ "${target%/*}" = "$(basename "$(dirname "$page")")" ]; then
                ln -s "${target##*/}.gz" "$page.gz"
            else
                ln -s "../$target.gz" "$page.gz"
            fi
        else
            gzip -9n "$page"
        fi
    done
done

# The Debian changelog, dated by the last commit when there is one, so that
# a rebuild of the same sources gives the same packages.
stamp=$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)
cat >"$work/changelog.Debian" <<EOF
record-stream ($debversion) unstable; urgency=medium

  * Packages of the record_stream $version sources: the shared library, its
    development files, and the fldprobe and hexcoat programs.

 -- $maintainer  $(LC_ALL=C date -u -R -d "@$stamp")
EOF
touch -d "@$stamp" "$work/changelog.Debian"
gzip -9n "$work/changelog.Debian"

# The machine-readable copyright file, with the license text of LICENSE.
{
    cat <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: record_stream
Upstream-Contact: $maintainer

Files: *
Copyright: 2026 record_stream developers
License: Expat

License: Expat
EOF
    sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE" | sed 's/^$/./; s/^/ /'
} >"$work/copyright"

for pkg in "$lib" "$dev" "$tools"; do
    install -d "$(root "$pkg")/usr/share/doc/$pkg"
    install -m 0644 "$work/copyright" "$work/changelog.Debian.gz" "$(root "$pkg")/usr/share/doc/$pkg/"
done

# ---- control files -----------------------------------------------------------
sofile=$(basename "$(root "$lib")/usr/$libdir"/librecord_stream.so.*.*)
install -d "$(root "$lib")/DEBIAN" "$(root "$dev")/DEBIAN" "$(root "$tools")/DEBIAN"
echo "librecord_stream $soversion $lib (>= $version)" >"$(root "$lib")/DEBIAN/shlibs"
{
    echo "librecord_stream.so.$soversion $lib #MINVER#"
    echo "* Build-Depends-Package: $dev"
    nm -D --defined-only --with-symbol-versions "$(root "$lib")/usr/$libdir/$sofile" |
        awk -v v="$version" '$2 == "A" { $3 = $3 "@" $3 } { sub(/@@/, "@", $3); print " " $3 " " v }' |
        sort
} >"$(root "$lib")/DEBIAN/symbols"
echo "activate-noawait ldconfig" >"$(root "$lib")/DEBIAN/triggers"

# dpkg-shlibdeps wants a debian/control beside the trees; it names no package
# that matters here.
printf 'Source: record-stream\n\nPackage: %s\nArchitecture: any\n' "$tools" >"$work/debian/control"
shlibs() { # files... (relative to the work folder)
    dpkg-shlibdeps -O "$@" | sed -n 's/^shlibs:Depends=//p'
}
lib_depends=$(cd "$work" && shlibs "debian/$lib/usr/$libdir/$sofile")
tools_depends=$(cd "$work" && shlibs -l"debian/$lib/usr/$libdir" "debian/$tools"/usr/bin/*)

description_common=" record_stream reads text files, or standard input, one line at a time as
 records and hands its caller typed fields: signed and unsigned 16- and
 32-bit integers, single- and double-precision reals, characters and
 strings. Every stream keeps its own error and warning state; a registered
 error handler can repair a bad field, and ready-made best guesses clamp
 out-of-range values to the type's limits and turn unusable text into zero."

control() { # package section multi-arch depends synopsis description
    local size
    size=$(du -sk --exclude=DEBIAN "$(root "$1")" | cut -f1)
    cat <<EOF
Package: $1
Source: record-stream
Version: $debversion
Architecture: $arch
Multi-Arch: $3
Maintainer: $maintainer
Installed-Size: $size
Depends: $4
Section: $2
Priority: optional
Description: $5
$6
EOF
}
control "$lib" libs same "$lib_depends" "typed fields from text records - shared library" \
    "$description_common
 .
 This package contains the shared library." >"$(root "$lib")/DEBIAN/control"
control "$dev" libdevel same "$lib (= $debversion)" \
    "typed fields from text records - development files" \
    "$description_common
 .
 This package contains the header, the static library, the pkg-config
 file, the CMake package and the manual pages for programming with the
 library." >"$(root "$dev")/DEBIAN/control"
control "$tools" utils foreign "$tools_depends" \
    "record field probe and quoted-printable converter" \
    " fldprobe is the record_stream library's console probe: it reads eight
 typed comma-separated fields from each line of standard input, prints
 them, and reports and repairs bad fields with the library's best guesses.
 .
 hexcoat converts a file between 8-bit text and the MIME quoted-printable
 transfer encoding, writing a named output file or replacing its input." \
    >"$(root "$tools")/DEBIAN/control"

# ---- build the packages ------------------------------------------------------
for pkg in "$lib" "$dev" "$tools"; do
    (cd "$(root "$pkg")" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z |
        xargs -0 md5sum) >"$(root "$pkg")/DEBIAN/md5sums"
    chmod 0644 "$(root "$pkg")"/DEBIAN/*
    dpkg-deb --root-owner-group -Zxz --build "$(root "$pkg")" \
        "$out/${pkg}_${debversion}_${arch}.deb" >/dev/null
    echo "$out/${pkg}_${debversion}_${arch}.deb"
done

#!/usr/bin/env bash
# Builds the codec libraries that the wheels carry, for glibc 2.28 and later:
# zlib, libdeflate, libjpeg-turbo, OpenJPEG and libtiff, and libcurl for remote
# slides with mbedTLS (TLS) and nghttp2 (HTTP/2), from Debian 12's source packages
# (pinned below, with the checksum of each .dsc, which in turn pins its
# tarballs), compiled by zig's C compiler for x86_64-linux-gnu.2.28.
#   wheel/deps.sh ZIG OUT
# ZIG is the zig binary (from the ziglang package), OUT the folder that gets
# bin/ (compiler wrappers), prefix/ (the libraries, headers and .pc files) and
# licenses/debian/<package>/copyright. A second run with the same recipe does
# nothing: OUT/stamp holds the checksum of this file.
set -euo pipefail
zig=$(realpath "$1")
out=$(realpath -m "$2")
recipe=$(realpath "$0")
target=x86_64-linux-gnu.2.28

# source package, version, sha256 of its .dsc, binary package whose copyright
# file goes into the wheel
sources=(
  "zlib 1:1.2.13.dfsg-1 3fa1e6b2fc525062aa88207dda52fed8e045373c809d362fe8a2bfbf7cf515a8 zlib1g"
  "libdeflate 1.14-1 1f82791c5ac5623ed110e09cc991471deebfe4c419414392d1242e122c6f4c19 libdeflate0"
  "libjpeg-turbo 1:2.1.5-2 d718ead0dfbcbc8523665c02a7f7152e31039ded641d022868722623bb3b486d libjpeg62-turbo"
  "openjpeg2 2.5.0-2+deb12u3 f570a7c10d36f2d5b2553941e7821ed88d1cf7a93f9c49e7f6099e53f4491f47 libopenjp2-7"
  "tiff 4.5.0-6+deb12u4 b32082304d725936078d687303fcf771c9ecf738b505f9a66a29e8ba282c8615 libtiff6"
  "mbedtls 2.28.3-1 a8bf91b5ffb40654efb0ebe0c962ac1e87b8eed5e104880982eaa70dd4bb33e3 libmbedtls14"
  "nghttp2 1.52.0-1+deb12u3 d4fcb364e461616ef63cb0653a71f08a9ae23703d497745e90160ed7d1eda393 libnghttp2-14"
  "curl 7.88.1-10+deb12u15 2744f12e3aef161c0361743fa1b318296b122e566e47f381e4a63320fbcc23f4 libcurl4"
)

stamp=$(sha256sum "$recipe" | cut -d' ' -f1)
if [ "$(cat "$out/stamp" 2>/dev/null)" = "$stamp" ]; then exit 0; fi
rm -rf "$out" && mkdir -p "$out/bin" "$out/src" "$out/licenses/debian"
prefix=$out/prefix
jobs=$(nproc)

# Compiler wrappers: CMake wants one program per tool.
for tool in cc c++; do
  printf '#!/bin/sh\nexec "%s" %s -target %s "$@"\n' "$zig" "$tool" "$target" >"$out/bin/zig-$tool"
done
for tool in ar ranlib; do
  printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" "$tool" >"$out/bin/zig-$tool"
done
chmod +x "$out"/bin/*

# Fetching: apt with a state of its own that knows only Debian's source
# archives (the system's lists and sources stay untouched).
apt_dir=$out/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache" "$apt_dir/parts"
sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
  >"$apt_dir/parts/debian-src.sources"
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/parts"
  -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
  -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" -qq update
for entry in "${sources[@]}"; do
  read -r package version checksum _ <<<"$entry"
  (cd "$out/src" && apt-get "${apt_opts[@]}" -qq source --download-only "$package=$version" \
    >/dev/null)
  dsc=$(ls "$out/src/${package}_${version#*:}.dsc")
  echo "$checksum  $dsc" | sha256sum --quiet -c -
  # dpkg-source checks the tarballs against the .dsc and applies Debian's patches.
  dpkg-source -q -x "$dsc" "$out/src/$package" >/dev/null 2>&1 ||
    { echo "dpkg-source could not unpack $dsc" >&2; exit 1; }
done

cmake_build() {
  local name=$1
  shift
  cmake -S "$out/src/$name" -B "$out/build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$out/bin/zig-cc" -DCMAKE_CXX_COMPILER="$out/bin/zig-c++" \
    -DCMAKE_AR="$out/bin/zig-ar" -DCMAKE_RANLIB="$out/bin/zig-ranlib" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR="$prefix/lib" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
    "$@" >"$out/build-$name.log" 2>&1 || { cat "$out/build-$name.log" >&2; return 1; }
  cmake --build "$out/build/$name" -j "$jobs" >>"$out/build-$name.log" 2>&1 &&
    cmake --install "$out/build/$name" >>"$out/build-$name.log" 2>&1 ||
    { tail -50 "$out/build-$name.log" >&2; return 1; }
}

# zlib only as a static library, inside libtiff: the wheel then does not
# depend on the system's zlib version.
# (Debian's tree lacks the files that zlib's CMake build wants: its own
# configure script builds it.)
(
  cd "$out/src/zlib"
  CC="$out/bin/zig-cc" AR="$out/bin/zig-ar" RANLIB="$out/bin/zig-ranlib" CFLAGS="-O2 -fPIC" \
    ./configure --static --prefix="$prefix" &&
    make -j "$jobs" libz.a && make install
) >"$out/build-zlib.log" 2>&1 || { tail -50 "$out/build-zlib.log" >&2; exit 1; }
# libdeflate, which the module's own deflate decoder calls, only as a static
# library, inside the module. (Its Makefile's install would also build its
# programs: the library, its header and its .pc file are put in place here.)
(
  cd "$out/src/libdeflate"
  make -j "$jobs" CC="$out/bin/zig-cc" AR="$out/bin/zig-ar" CFLAGS="-fPIC" DISABLE_SHARED=1 libdeflate.a
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
  cp libdeflate.a "$prefix/lib/" && cp libdeflate.h "$prefix/include/"
  sed -e "s|@PREFIX@|$prefix|" -e "s|@LIBDIR@|$prefix/lib|" -e "s|@INCDIR@|$prefix/include|" \
    -e "s|@VERSION@|1.14|" libdeflate.pc.in >"$prefix/lib/pkgconfig/libdeflate.pc"
) >"$out/build-libdeflate.log" 2>&1 || { tail -50 "$out/build-libdeflate.log" >&2; exit 1; }
# libjpeg-turbo: the libjpeg 6.2 interface, with its SIMD code (nasm).
cmake_build libjpeg-turbo -DENABLE_STATIC=OFF -DWITH_TURBOJPEG=OFF -DREQUIRE_SIMD=ON \
  -DCMAKE_ASM_NASM_COMPILER="$(command -v nasm)"
cmake_build openjpeg2 -DBUILD_CODEC=OFF -DBUILD_STATIC_LIBS=OFF -DBUILD_SHARED_LIBS=ON
# libtiff with what the module reads: deflate (zlib), LZW, PackBits, JPEG;
# the codecs that no reader of slides needs here are left out.
cmake_build tiff -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
  -Dcxx=OFF -Dzlib=ON -Djpeg=ON -Djpeg12=OFF -Dlibdeflate=OFF -Djbig=OFF -Dlerc=OFF -Dlzma=OFF \
  -Dzstd=OFF -Dwebp=OFF -DCMAKE_SHARED_LINKER_FLAGS=-Wl,--undefined-version -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include"

# libcurl, for slides read over HTTP(S) and S3, with mbedTLS and nghttp2:
# all three only as static libraries, inside the module, their symbols
# hidden (curl hides its own), so that the module exports none of them and
# binds no system libcurl, OpenSSL or mbedTLS in their place. mbedTLS with
# its locks on pthreads, as Debian configures it (libcurl shares one random
# generator between threads).
(
  cd "$out/src/mbedtls"
  python3 scripts/config.py set MBEDTLS_THREADING_C
  python3 scripts/config.py set MBEDTLS_THREADING_PTHREAD
) >"$out/build-mbedtls-config.log" 2>&1 || { cat "$out/build-mbedtls-config.log" >&2; exit 1; }
cmake_build mbedtls -DCMAKE_C_FLAGS=-fvisibility=hidden -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF \
  -DMBEDTLS_FATAL_WARNINGS=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
  -DLIB_INSTALL_DIR=lib
cmake_build nghttp2 -DCMAKE_C_FLAGS=-fvisibility=hidden -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
  -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF \
  -DWITH_JEMALLOC=OFF
# HTTP and HTTPS only (HTTP_ONLY), HTTP/2 through nghttp2, the threaded
# resolver, proxies as curl reads them from the environment; no compression,
# IDN, PSL, SSH or LDAP. No CA bundle or folder is compiled in (the build
# machine's path would be wrong on RHEL or Alpine): the module names the
# bundle it finds at run time with CURLOPT_CAINFO, and without one every TLS
# handshake fails verification. No _FILE_OFFSET_BITS: off_t has 64 bits here
# without it, and with it fcntl binds to glibc 2.28's fcntl64. Its CMake
# package (lib/cmake/CURL) names the static libraries that it needs, for
# find_package(CURL).
cmake_build curl -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DCURL_ENABLE_SSL=ON -DCURL_USE_MBEDTLS=ON -DCURL_USE_OPENSSL=OFF -DUSE_NGHTTP2=ON \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_ARES=OFF \
  -DENABLE_THREADED_RESOLVER=ON -DPICKY_COMPILER=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  -DHAVE_FILE_OFFSET_BITS=OFF \
  -DMBEDTLS_INCLUDE_DIRS="$prefix/include" -DMBEDTLS_LIBRARY="$prefix/lib/libmbedtls.a" \
  -DMBEDX509_LIBRARY="$prefix/lib/libmbedx509.a" -DMBEDCRYPTO_LIBRARY="$prefix/lib/libmbedcrypto.a" \
  -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a"
# (its libcurl.pc lists the compiler's own runtime files, from zig's cache,
# among the libraries: it gets the plain static list)
sed -i -e 's|^Libs:.*|Libs: -L${libdir} -lcurl|' \
  -e 's|^Libs.private:.*|Libs.private: -lnghttp2 -lmbedtls -lmbedx509 -lmbedcrypto -lpthread|' \
  "$prefix/lib/pkgconfig/libcurl.pc"

for entry in "${sources[@]}"; do
  read -r package _ _ binary <<<"$entry"
  mkdir -p "$out/licenses/debian/$binary"
  cp "$out/src/$package/debian/copyright" "$out/licenses/debian/$binary/copyright"
done
echo "$stamp" >"$out/stamp"

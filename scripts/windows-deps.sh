#!/usr/bin/env bash
# Builds the libraries the Windows build takes (zlib, liblzma, libbz2,
# libzstd, OpenSSL's libcrypto, libarchive, curl, and nlohmann-json's
# headers) for 64-bit Windows with MinGW-w64 (posix threads), from
# Debian's own source packages at the versions Debian ships, as static
# libraries under DIR (default build-win/deps): DIR/include, DIR/lib.
# A library built once is not built again: its stamp in DIR/stamps names
# the version (delete the stamp to build it anew); DIR/VERSIONS lists what
# is there.
#   scripts/windows-deps.sh [DIR]          build what is missing
#   scripts/windows-deps.sh --check [DIR]  also build a small program that
#                                          uses all three and run it in Wine
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
check=0
if [[ "${1:-}" == "--check" ]]; then check=1; shift; fi
out=$(realpath -m "${1:-$root/build-win/deps}")
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
jobs=$(nproc)

SUDO=; [[ $(id -u) -eq 0 ]] || SUDO=sudo
need=()
for p in gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix dpkg-dev cmake ninja-build make perl xz-utils bzip2; do
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" == "install ok installed" ]] || need+=("$p")
done
(( check )) && [[ "$(dpkg-query -W -f='${Status}' wine64 2>/dev/null)" != "install ok installed" ]] && need+=(wine64)
# Debian's source packages: a deb-src entry for the suites the machine uses.
sources=/etc/apt/sources.list.d/kelvo-sweeper-src.sources
if [[ ! -e "$sources" ]]; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\nTypes: deb-src\nURIs: http://deb.debian.org/debian-security\nSuites: %s-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$codename" "$codename" "$codename" | $SUDO tee "$sources" > /dev/null
  fresh_sources=1
fi
if (( ${#need[@]} )) || [[ -n "${fresh_sources:-}" ]]; then
  $SUDO apt-get update -q
  (( ${#need[@]} )) && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
fi

mkdir -p "$out/src" "$out/stamps" "$out/include" "$out/lib"

# The versions Debian ships of a source package, newest first.
versions_of() {
  apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -Vru
}

# Fetches the newest version of a source package that the mirror serves
# (a security update may be listed before its files are there) and prints
# that version.
fetch() {
  local name=$1 version
  for version in $(versions_of "$name"); do
    if [[ -e "$out/src/${name}_${version#*:}.dsc" ]] ||
       (cd "$out/src" && apt-get source --download-only "$name=$version" > "$out/src/$name-fetch.log" 2>&1); then
      echo "$version"
      return 0
    fi
  done
  return 1
}

# Unpacks a fetched source package into $out/src/NAME-VERSION (no epoch)
# and prints that folder.
unpack() {
  local name=$1 version=${2#*:}
  local dir="$out/src/$name-$version"
  [[ -d "$dir" ]] || dpkg-source --no-check -x "$out/src/${name}_${version}.dsc" "$dir" > /dev/null
  echo "$dir"
}

# Each build runs as the condition of an "if": a failing step must end it
# explicitly (set -e does not act there).
build_zlib() {
  local src=$1
  # Debian's repacked source has no win32/ folder; zlib's own configure
  # makes the static library with the cross tools.
  (cd "$src" && CHOST=$host ./configure --static --prefix="$out" > "$out/src/zlib.log" 2>&1 &&
   make -j"$jobs" libz.a >> "$out/src/zlib.log" 2>&1) || return 1
  cp "$src/libz.a" "$out/lib/" && cp "$src/zlib.h" "$src/zconf.h" "$out/include/"
}

build_openssl() {
  local src=$1
  # OpenSSL puts its cross prefix before the tools' own names.
  (cd "$src" && CC=gcc-posix CXX=g++-posix AR=ar RANLIB=ranlib ./Configure mingw64 no-shared no-tests no-module \
     no-engine no-dso --cross-compile-prefix=$host- --prefix="$out" --libdir=lib > "$out/src/openssl.log" 2>&1 &&
   make -j"$jobs" build_libs >> "$out/src/openssl.log" 2>&1 &&
   make install_dev >> "$out/src/openssl.log" 2>&1)
}

# liblzma (xz-utils), libbz2 and libzstd: the compressions of 7z archives and
# of single compressed files, as the Linux build's libarchive reads them.
build_xz-utils() {
  local src=$1
  (cd "$src" && ./configure --host=$host --prefix="$out" --disable-shared --enable-static --disable-xz \
     --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links --disable-scripts --disable-doc \
     --disable-nls > "$out/src/xz-utils.log" 2>&1 &&
   make -j"$jobs" -C src/liblzma >> "$out/src/xz-utils.log" 2>&1 &&
   make -C src/liblzma install >> "$out/src/xz-utils.log" 2>&1)
}

build_bzip2() {
  local src=$1
  (cd "$src" && make CC="$CC" AR="$AR" RANLIB="$RANLIB" libbz2.a > "$out/src/bzip2.log" 2>&1) || return 1
  cp "$src/libbz2.a" "$out/lib/" && cp "$src/bzlib.h" "$out/include/"
}

build_libzstd() {
  local src=$1
  (cd "$src/lib" && make -j"$jobs" CC="$CC" AR="$AR" libzstd.a ZSTD_LEGACY_SUPPORT=0 > "$out/src/libzstd.log" 2>&1) ||
    return 1
  cp "$src/lib/libzstd.a" "$out/lib/" && cp "$src/lib/zstd.h" "$src/lib/zstd_errors.h" "$src/lib/zdict.h" "$out/include/"
}

# zlib is built without ZLIB_WINAPI: the answer to libarchive's check that
# would run a program is given (it cannot run one while cross-compiling).
build_libarchive() {
  local src=$1 build="$out/src/libarchive-build"
  rm -rf "$build"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$CC" \
    -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_FIND_ROOT_PATH="$out" \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_INSTALL_PREFIX="$out" -DCMAKE_BUILD_TYPE=Release \
    -DZLIB_ROOT="$out" -DZLIB_WINAPI_EXITCODE=1 -DZLIB_WINAPI_EXITCODE__TRYRUN_OUTPUT= -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_LZMA=ON \
    -DLIBLZMA_INCLUDE_DIR="$out/include" -DLIBLZMA_LIBRARY="$out/lib/liblzma.a" -DLIBLZMA_HAS_AUTO_DECODER=1 \
    -DLIBLZMA_HAS_EASY_ENCODER=1 -DLIBLZMA_HAS_LZMA_PRESET=1 \
    -DENABLE_BZip2=ON -DBZIP2_INCLUDE_DIR="$out/include" -DBZIP2_LIBRARIES="$out/lib/libbz2.a" \
    -DENABLE_ZSTD=ON -DZSTD_INCLUDE_DIR="$out/include" -DZSTD_LIBRARY="$out/lib/libzstd.a" \
    -DCMAKE_C_FLAGS="-DLZMA_API_STATIC" -DENABLE_LZ4=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LZO=OFF -DENABLE_CNG=OFF -DENABLE_ICONV=OFF -DENABLE_TEST=OFF \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_WERROR=OFF > "$out/src/libarchive.log" 2>&1 ||
    return 1
  cmake --build "$build" --target archive_static >> "$out/src/libarchive.log" 2>&1 || return 1
  cp "$build/libarchive/libarchive_static.a" "$out/lib/libarchive.a" &&
    cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$out/include/"
}

# curl speaks TLS through Windows' own Schannel: no OpenSSL at run time, and
# the system's certificate store decides whom to trust.
build_curl() {
  local src=$1
  (cd "$src" && ./configure --host=$host --prefix="$out" --disable-shared --enable-static --with-schannel \
     --with-zlib="$out" --without-libpsl --without-brotli --without-zstd --without-nghttp2 --without-libidn2 \
     --without-librtmp --without-libssh2 --disable-ldap --disable-ldaps --disable-manual --disable-docs \
     > "$out/src/curl.log" 2>&1 &&
   make -j"$jobs" -C lib >> "$out/src/curl.log" 2>&1 &&
   make -C lib install >> "$out/src/curl.log" 2>&1 &&
   make -C include install >> "$out/src/curl.log" 2>&1)
}

# nlohmann-json is headers only: they are copied as they are.
build_nlohmann-json3() {
  local src=$1
  rm -rf "$out/include/nlohmann" && cp -r "$src/single_include/nlohmann" "$out/include/" > "$out/src/nlohmann-json3.log" 2>&1
}

: > "$out/VERSIONS.new"
# A library's stamp names its version and, after "~r", the revision of its
# recipe here: a changed recipe builds the library anew.
declare -A recipe=([libarchive]=2)
for name in zlib xz-utils bzip2 libzstd openssl libarchive nlohmann-json3 curl; do
  version=$(ls "$out/stamps/" | sed -n "s/^$name=//p" | head -1)
  if [[ -n "$version" && "${version##*~r}" != "${recipe[$name]:-1}" && "${recipe[$name]:-1}" != 1 ]]; then
    version=""  # built with an older recipe
  elif [[ "$version" == *"~r"* ]]; then
    version=${version%~r*}
  fi
  if [[ -n "$version" ]]; then
    echo "$name $version" >> "$out/VERSIONS.new"
    echo "$name $version: already built"
    continue
  fi
  if ! version=$(fetch "$name"); then
    echo "windows-deps.sh: the source package $name cannot be fetched" >&2
    exit 2
  fi
  echo "$name $version" >> "$out/VERSIONS.new"
  stamp="$out/stamps/$name=$version~r${recipe[$name]:-1}"
  echo "$name $version: building"
  src=$(unpack "$name" "$version")
  if ! "build_$name" "$src"; then
    echo "windows-deps.sh: $name did not build; see $out/src/$name.log" >&2
    tail -20 "$out/src/$name.log" >&2
    exit 2
  fi
  rm -f "$out/stamps/$name="*
  touch "$stamp"
done
mv "$out/VERSIONS.new" "$out/VERSIONS"

if (( check )); then
  # One program that uses each library the way the engine does: an MD5 with
  # OpenSSL's EVP, a ZIP written and read back in memory with libarchive, a
  # CRC with zlib. Run in Wine, it must print "deps ok".
  probe="$out/src/probe"
  mkdir -p "$probe"
  cat > "$probe/probe.cpp" <<'CPP'
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <cstdio>
#include <cstring>
#include <string>
int main() {
  unsigned char md[16]; unsigned int n = 0;
  EVP_Digest("abc", 3, md, &n, EVP_md5(), nullptr);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  if (std::strcmp(hex, "900150983cd24fb0d6963f7d28e17f72") != 0) { std::puts("md5 wrong"); return 1; }
  if (crc32(0, reinterpret_cast<const Bytef*>("abc"), 3) != 0x352441c2) { std::puts("crc wrong"); return 1; }
  static char zip[4096]; size_t used = 0;
  archive* w = archive_write_new();
  archive_write_set_format_zip(w);
  archive_write_open_memory(w, zip, sizeof zip, &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "md5"); archive_entry_set_size(e, 3);
  archive_entry_set_filetype(e, AE_IFREG); archive_entry_set_perm(e, 0644);
  archive_write_header(w, e); archive_write_data(w, "abc", 3);
  archive_entry_free(e); archive_write_free(w);
  archive* r = archive_read_new();
  archive_read_support_format_zip(r);
  if (archive_read_open_memory(r, zip, used) != ARCHIVE_OK) { std::puts("zip open failed"); return 1; }
  archive_entry* got = nullptr; char data[8] = {};
  if (archive_read_next_header(r, &got) != ARCHIVE_OK || std::string(archive_entry_pathname(got)) != "md5" ||
      archive_read_data(r, data, sizeof data) != 3 || std::string(data) != "abc") { std::puts("zip read failed"); return 1; }
  archive_read_free(r);
  std::puts("deps ok");
  return 0;
}
CPP
  $CXX -O2 -static -DLIBARCHIVE_STATIC -I"$out/include" "$probe/probe.cpp" -o "$probe/probe.exe" \
    -L"$out/lib" -larchive -llzma -lbz2 -lzstd -lcrypto -lz -lws2_32 -lcrypt32 -lbcrypt
  export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$out/wineprefix}
  wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
  result=$("$wine" "$probe/probe.exe" 2>/dev/null | tr -d '\r')
  echo "probe.exe in Wine: $result"
  [[ "$result" == "deps ok" ]]
fi

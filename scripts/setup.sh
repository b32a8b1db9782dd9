#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Idempotent:
# when everything is present it only asks dpkg and returns.
#   scripts/setup.sh            what building needs
#   scripts/setup.sh --tests    also what the tests need (GoogleTest, gcab,
#                               binutils and the MinGW-w64 compiler that
#                               builds real PE files; genisoimage, cpio,
#                               lzip, xz-utils, bzip2 and zstd, which make the test containers; Xvfb,
#                               a font, trayer (a notification area) and
#                               x11-utils (window lists), for
#                               the window's tests)
#   scripts/setup.sh --windows  also what the Windows build needs (MinGW-w64
#                               with posix threads, GoogleTest's sources,
#                               Wine to run the result)
#   scripts/setup.sh --fuzz     also clang with libFuzzer
#   scripts/setup.sh --bench    also Google Benchmark and the reference tools' helpers
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config python3
          libssl-dev libarchive-dev zlib1g-dev liblzma-dev libbz2-dev libzstd-dev nlohmann-json3-dev libhivex-dev libxml2-dev
          libcurl4-openssl-dev qt6-base-dev)
for arg in "$@"; do
  case "$arg" in
    --tests) packages+=(googletest libgtest-dev libgmock-dev gcab binutils gcc-mingw-w64-x86-64-win32 wine64
                      genisoimage cpio lzip xz-utils bzip2 zstd xvfb fonts-dejavu-core trayer x11-utils) ;;
    --windows) packages+=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix googletest wine64 dpkg-dev) ;;
    --fuzz) packages+=(clang libclang-rt-dev) ;;
    --bench) packages+=(libbenchmark-dev hyperfine time) ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if (( ${#missing[@]} )); then
  echo "setup.sh: installing ${missing[*]}"
  SUDO=; [[ $(id -u) -eq 0 ]] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Builds the Windows programs with MinGW-w64: core.dll, kvscan.exe,
# kvbtool.exe, ctxscan.dll, hookguard.dll (a stand-in) and the bundled
# database, with their tests (run them under Wine with ctest in BUILD_DIR).
# The libraries come from Debian's source packages (scripts/windows-deps.sh,
# built once into build-win/deps).
#   scripts/build-windows.sh [BUILD_DIR] [extra cmake -D options...]
# BUILD_DIR defaults to build-win/release (Release).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-$root/build-win/release}
shift || true
"$root/scripts/setup.sh" --windows
"$root/scripts/windows-deps.sh" "$root/build-win/deps"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKV_WIN_DEPS="$root/build-win/deps" "$@" > /dev/null
cmake --build "$dir"

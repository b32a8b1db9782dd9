#!/usr/bin/env bash
# Sets up, builds (with AddressSanitizer and UndefinedBehaviorSanitizer, and
# warnings as errors) and runs every test: unit tests, kvscan end to end, and
# the fuzz targets' replay of their kept inputs. Then the Windows build
# (MinGW-w64) and its tests under Wine: the engine's tests, ctxscan.dll in a
# test host, the live Windows system in a Wine prefix, and kvscan.exe
# compared with the Linux kvscan line by line. KV_SKIP_WINDOWS=1 leaves the
# Windows part out.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" --tests
"$root/scripts/build.sh" "$root/build-test" -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_BUILD_TESTS=ON -DKV_WERROR=ON
(cd "$root/build-test" && ctest --output-on-failure -j"$(nproc)" "$@")

[[ "${KV_SKIP_WINDOWS:-0}" == 1 ]] && exit 0
# Not with warnings as errors: MinGW's GCC at -O3 reports std::string
# members inlined into our code as "may be used uninitialized" (seen in
# remedy/threats.cpp), which the Linux build does not.
"$root/scripts/build-windows.sh" "$root/build-win/test" -DKV_LINUX_BUILD_DIR="$root/build-test"
# One Wine prefix and one Wine server for the whole run: Wine's first start
# is slow, later ones reuse both. Wine's own background programs (services,
# explorer) start with the first program after the server, and keep its
# output open for as long as they run: that program's output goes nowhere,
# so that no test's output stays open after it ends.
export WINEPREFIX=$root/build-win/wineprefix WINEDEBUG=-all
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
"$root/tests/support/with_wine.sh" cmd /c exit > /dev/null 2>&1  # makes the prefix once
"$wineserver" -k > /dev/null 2>&1 || true  # the server that made it, if it still lingers
"$wineserver" -p
trap '"$wineserver" -k > /dev/null 2>&1 || true' EXIT
"$root/tests/support/with_wine.sh" cmd /c exit < /dev/null > /dev/null 2>&1
cd "$root/build-win/test"
ctest --output-on-failure -j"$(nproc)" "$@"

#!/usr/bin/env bash
# Makes the pictures of the window's pages in docs/screenshots (English and
# German, after a quick scan that finds threats) by running the window's
# tests in an X server of their own.
#   scripts/screenshots.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
"$root/scripts/setup.sh" --tests
"$root/scripts/build.sh" "$build"
mkdir -p "$root/docs/screenshots"
KV_SCREENSHOT_DIR="$root/docs/screenshots" "$root/tests/support/with_xvfb.sh" --tray "$build/bin/gui_test" \
  --gtest_filter='WindowTest.AQuickScan*:WindowTest.Settings*:WindowTest.IgnoreList*'
ls "$root/docs/screenshots"

#!/usr/bin/env bash
# Runs a command inside an X server of its own: Xvfb on the first free
# display, 2560x1600 (room for a window at 200 %), 24-bit, no TCP; with --tray also a notification area
# (trayer) on it. The server ends with the command; the command's status
# is this script's.
#   with_xvfb.sh [--tray] COMMAND [ARG...]
set -euo pipefail
tray=0
if [[ "${1:-}" == "--tray" ]]; then tray=1; shift; fi
work=$(mktemp -d /tmp/kv-xvfb.XXXXXX)
chmod 700 "$work"
mkfifo "$work/display"
Xvfb -displayfd 5 -screen 0 2560x1600x24 -nolisten tcp -dpi 96 5>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
pids=("$xvfb")
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if ! read -r -t 20 number < "$work/display"; then
  echo "with_xvfb.sh: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 2
fi
export DISPLAY=":$number"
export XDG_RUNTIME_DIR="$work"
export QT_QPA_PLATFORM=xcb
# In a sanitized build: the desktop libraries' own lifetime allocations are
# not reported as leaks (tests/support/lsan_desktop.supp).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan_desktop.supp:print_suppressions=0"
if (( tray )); then
  trayer --edge top --align right --widthtype request --height 24 --SetDockType true >"$work/tray.log" 2>&1 &
  pids+=("$!")
  sleep 1
fi
set +e
"$@"
status=$?
set -e
exit "$status"

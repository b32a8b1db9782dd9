#!/usr/bin/env bash
# Runs a Windows program under Wine: with_wine.sh PROGRAM.exe ARGS...
# One prefix serves every run (WINEPREFIX, default build-win/wineprefix
# beside the build), made by wineboot on first use with Wine's display-less
# graphics driver; Wine's messages about itself are silenced. The program's exit code is passed on.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$(realpath -m "$here/../../build-win/wineprefix")}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
if [[ ! -e "$WINEPREFIX/system.reg" ]]; then
  # Several programs may start at once (tests run in parallel): one makes
  # the prefix, the others wait for it.
  mkdir -p "$WINEPREFIX"
  exec 9> "$WINEPREFIX.lock"
  flock 9
  if [[ ! -e "$WINEPREFIX/system.reg" ]]; then
    "$wine" wineboot --init > /dev/null 2>&1
    # No X server: windows are made without a display (the hand-over
    # window of the instance guard, the shell's hidden ones).
    "$wine" 'C:\windows\system32\reg.exe' add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f > /dev/null 2>&1
    wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
    "$wineserver" -w 2> /dev/null || true
  fi
  flock -u 9
  exec 9>&-
fi
exec "$wine" "$@"

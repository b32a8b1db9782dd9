#!/usr/bin/env bash
# A real Wine prefix as an inspected system: wineboot makes it, Wine's own
# reg.exe writes a value, our reader finds it (and thousands of keys Wine
# made), our writer changes the registry, and Wine reads the change back.
# While a Wine server runs on the prefix, nothing is written.
#   wine_prefix_test.sh KVSCAN WINE_PREFIX_CHECK
set -uo pipefail
kvscan=$1 check_bin=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"

wine=$(command -v wine64 || true)
[[ -z "$wine" && -x /usr/lib/wine/wine64 ]] && wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[[ -z "$wineserver" && -x /usr/lib/wine/wineserver ]] && wineserver=/usr/lib/wine/wineserver
if [[ -z "$wine" || -z "$wineserver" ]]; then
  echo "FAIL: Wine is not installed (scripts/setup.sh --tests installs wine64)"
  exit 1
fi

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  "$wineserver" -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# wineboot's first run sets the prefix up; the server writes the registry
# files when it ends.
timeout 300 "$wine" wineboot --init >"$work/wineboot.log" 2>&1
timeout 60 "$wineserver" -w
check "wineboot made system.reg" yes "$([[ -s $WINEPREFIX/system.reg ]] && echo yes || echo no)"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
timeout 120 "$wine" reg add "$run_key" /v WineMade /d 'C:\windows\notepad.exe' /f >/dev/null 2>&1
timeout 60 "$wineserver" -w

# Our reader and writer on the prefix.
KV_WINE_PREFIX=$WINEPREFIX KV_WINE_STEP=read "$check_bin" --gtest_brief=1
check "the prefix reads and takes our writes" 0 $?

# Wine reads what we wrote.
out=$(timeout 120 "$wine" reg query "$run_key" 2>&1 | tr -d '\r')
contains "Wine sees our value" 'KvMade    REG_SZ    C:\k' "$out"
contains "with its quotes" '"x".exe' "$out"
check "Wine no longer sees the deleted value" "" "$(grep WineMade <<<"$out")"
out=$(timeout 120 "$wine" reg query 'HKLM\Software\KvSweeperTest\Deep\Key' /v Seven 2>&1 | tr -d '\r')
contains "Wine sees our new key" 'Seven    REG_DWORD    0x7' "$out"
timeout 60 "$wineserver" -w

# A 32-bit class as Wine's own reg writes it for 32-bit programs: kvscan's
# 32-bit view finds it with its file, and the native view does not.
clsid='{5A5A5A5A-0000-0000-0000-00000000003E}'
timeout 120 "$wine" reg add "HKLM\\Software\\Classes\\CLSID\\$clsid\\InprocServer32" /ve \
  /d 'C:\windows\syswow64\kv32.dll' /reg:32 /f >/dev/null 2>&1
timeout 60 "$wineserver" -w
out=$("$kvscan" --home "$work/home" scanners --system "$WINEPREFIX" 2>&1)
contains "a 32-bit class in the 32-bit view" "$clsid (32-bit) - c:\\windows\\syswow64\\kv32.dll" "$out"
check "not in the native view" "" "$(grep -F "$clsid - " <<<"$out")"

# kvscan tells what the prefix is.
out=$("$kvscan" system --system "$WINEPREFIX" 2>&1)
check "kvscan system exits 0" 0 $?
contains "kind" "System: Wine prefix" "$out"
contains "user's registry file" "user.reg of $(id -un)  $WINEPREFIX/user.reg  ok" "$out"

# A Wine server that stays up: nothing may be written beside it.
"$wineserver" -p
KV_WINE_PREFIX=$WINEPREFIX KV_WINE_STEP=busy "$check_bin" --gtest_brief=1
check "no write while Wine runs" 0 $?
"$wineserver" -k
finish

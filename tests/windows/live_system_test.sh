#!/usr/bin/env bash
# The live-Windows system of kvscan.exe, run in a Wine prefix of its own:
# an autorun value, a service (made with Wine's sc.exe), a browser helper
# with its COM class and a key a place rule names are planted with Wine's
# reg.exe; kvscan.exe lists them, finds them, cleans them into the
# quarantine (registry keys as hive files written by RegSaveKey) and puts
# everything back, which Wine's reg.exe then reads.
#   live_system_test.sh WITH_WINE KVSCAN_EXE KVBTOOL_EXE WIN_BUNDLED_DB
set -uo pipefail
WINE=$1 KVSCAN_EXE=$2 KVBTOOL_EXE=$3 WIN_DB=$4
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
trap '"$wineserver" -k > /dev/null 2>&1; rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/../integration/checks.sh"
cd "$work"
kvscan() { "$WINE" "$KVSCAN_EXE" --home "$work/home" "$@"; }
reg() { "$WINE" reg "$@" 2>&1 | tr -d '\r'; }

"$WINE" cmd /c exit > /dev/null 2>&1  # wineboot makes the prefix
evil=$WINEPREFIX/drive_c/evil
mkdir -p "$evil" src/addon
for n in run svc bho key; do printf 'MZ kvscan live Windows test: %s' "$n" > "$evil/evil-$n.exe"; done
cp -r "$evil" originals
# A database that lists the four programs, and a place rule for one key.
for n in run svc bho key; do
  printf '%s %s 12030000000000070000030F\n' "$(md5sum < "$evil/evil-$n.exe" | cut -c1-32)" "$(stat -c %s "$evil/evil-$n.exe")"
done > src/addon/md5.txt
printf 'App\n9.9\nnow\n' > src/addon/info
echo '{"type":{"12000000":"Trojan"},"analysts":{"00030000":".jm"},"family":{"00000007":"Zbot"}}' > src/addon/index
printf '%s\n' '12000300|HKCU\Software\EvilKey' > src/addon/pl
"$WINE" "$KVBTOOL_EXE" build src db > /dev/null; check "kvbtool.exe built the database" 0 $?
cp "$WIN_DB/dbmain.kvb" db/

run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
clsid='{6B1A2C3D-1111-2222-3333-444455556666}'
bho_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\$clsid"
reg add "$run_key" /v EvilRun /d 'C:\evil\evil-run.exe' /f > /dev/null
"$WINE" sc create EvilSvc binPath= 'C:\evil\evil-svc.exe' start= auto > /dev/null 2>&1
reg add "$bho_key" /f > /dev/null
reg add "HKCR\\CLSID\\$clsid\\InprocServer32" /ve /d 'C:\evil\evil-bho.exe' /f > /dev/null
reg add 'HKCU\Software\EvilKey\Sub' /v Payload /d 'C:\evil\evil-key.exe' /f > /dev/null
reg add 'HKCU\Software\EvilKey' /v Count /t REG_DWORD /d 7 /f > /dev/null

out=$(kvscan system 2>&1)
contains "system: live Windows" "System: live Windows" "$out"
listing=$(kvscan scanners --db db)
contains "scanners: the autorun" 'HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run:EvilRun = C:\evil\evil-run.exe' "$listing"
contains "scanners: the service" 'EvilSvc - c:\evil\evil-svc.exe' "$listing"
contains "scanners: the browser helper" "$clsid - c:\\evil\\evil-bho.exe" "$listing"
contains "scanners: a process (this one)" 'kvscan.exe' "$(grep -A30 '^processes' <<<"$listing")"
contains "scanners: Winsock providers" '(TCP/IP)' "$listing"

out=$(kvscan quick --db db); rc=$?
check "quick: found" 1 "$rc"
contains "quick: the autorun's file" 'c:\evil\evil-run.exe: Trojan.U.Zbot.jm FOUND' "$out"
contains "quick: the autorun value" 'registry value: HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run:EvilRun: Trojan.U.Zbot.jm FOUND' "$out"
contains "quick: the browser helper" "BHO: GUID:$clsid: Trojan.U.Zbot.jm FOUND" "$out"
# Keys are named as the system's kernel names them (the control set as Wine
# spells it; on Windows it is the ControlSet00N that CurrentControlSet
# stands for).
found() { grep -icE "$1" <<<"$out"; }
check "quick: the service" 1 "$(found '^service: HKEY_LOCAL_MACHINE\\SYSTEM\\(CurrentControlSet|ControlSet00[0-9])\\Services\\EvilSvc: Trojan.U.Zbot.jm FOUND$')"
check "quick: the key by its place rule" 1 "$(found '^registry key: HKEY_CURRENT_USER\\software\\evilkey: Trojan.IRPL.Uf.Ua FOUND$')"

out=$(kvscan quick --db db --clean); rc=$?
check "clean: all removed" 0 "$rc"
for n in run svc bho; do check "clean: evil-$n.exe gone" no "$([[ -e $evil/evil-$n.exe ]] && echo yes || echo no)"; done
check "clean: the Run value gone" "" "$(reg query "$run_key" /v EvilRun | grep EvilRun)"
for key in 'HKCU\Software\EvilKey' 'HKLM\SYSTEM\CurrentControlSet\Services\EvilSvc' "HKCR\\CLSID\\$clsid" "$bho_key"; do
  contains "clean: $key gone" 'Unable to find' "$(reg query "$key")"
done
check "clean: eight records kept" 8 "$(kvscan quarantine list --json | grep -c '"id"')"
hives=$(ls home/User/Quarantine/*.data | wc -l)
check "clean: eight content files" 8 "$hives"

out=$(kvscan quarantine restore --all 2>&1); rc=$?
check "restore: exit" 0 "$rc"
for n in run svc bho; do check "restore: evil-$n.exe as it was" "$(md5sum < "originals/evil-$n.exe")" "$(md5sum < "$evil/evil-$n.exe")"; done
contains "restore: the Run value" 'EvilRun    REG_SZ    C:\evil\evil-run.exe' "$(reg query "$run_key")"
out=$(reg query 'HKCU\Software\EvilKey' /s)
contains "restore: the key's value" 'Count    REG_DWORD    0x7' "$out"
contains "restore: its subkey's value" 'Payload    REG_SZ    C:\evil\evil-key.exe' "$out"
contains "restore: the service key" 'ImagePath    REG_SZ    C:\evil\evil-svc.exe' "$(reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EvilSvc')"
contains "restore: the COM class" '(Default)    REG_SZ    C:\evil\evil-bho.exe' "$(reg query "HKCR\\CLSID\\$clsid" /s)"
check "restore: the browser helper key" "" "$(reg query "$bho_key" | grep 'Unable to find')"
check "restore: the quarantine is empty" 0 "$(kvscan quarantine list --json | grep -c '"id"')"
finish

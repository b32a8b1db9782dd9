#!/usr/bin/env bash
# kvscan's system scanners end to end: on this machine a running program
# and an XDG autostart entry whose file the test database lists; on an
# offline Windows volume the place rules of a database; each found,
# cleaned and restored.
#   kvscan_system_test.sh KVSCAN KVBTOOL DB_DIR MAKE_WINDOWS_VOLUME
set -uo pipefail
kvscan=$1 kvbtool=$2 db=$3 winvol=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"
work=$(mktemp -d)
helper_pid=
trap '[[ -n $helper_pid ]] && kill -9 "$helper_pid" 2>/dev/null; rm -rf "$work"' EXIT
home=$work/home
export XDG_CONFIG_HOME=$work/xdg

# A program of its own (sleep with a tail, so that its digest is ours),
# listed by a test database.
mkdir -p "$work/bin" "$work/src/addon" "$XDG_CONFIG_HOME/autostart"
{ cat /bin/sleep; printf 'kvscan system scanner test'; } >"$work/bin/evil-helper"
chmod 755 "$work/bin/evil-helper"
cp "$work/bin/evil-helper" "$work/bin/evil-autostart"
printf '%s %s 12030000000000070000030F\n' "$(md5sum <"$work/bin/evil-helper" | cut -c1-32)" \
  "$(stat -c %s "$work/bin/evil-helper")" >"$work/src/addon/md5.txt"
printf 'App\n9.9\nnow\n' >"$work/src/addon/info"
echo '{"type":{"12000000":"Trojan"},"analysts":{"00030000":".jm"},"family":{"00000007":"Zbot"}}' >"$work/src/addon/index"
"$kvbtool" build "$work/src" "$work/db" >/dev/null; check "test database built" 0 $?
cp "$db/dbmain.kvb" "$work/db/"
printf '[Desktop Entry]\nType=Application\nName=Evil\nExec="%s" --quiet\n' "$work/bin/evil-autostart" \
  >"$XDG_CONFIG_HOME/autostart/evil.desktop"
cp "$XDG_CONFIG_HOME/autostart/evil.desktop" "$work/desktop.orig"

"$work/bin/evil-helper" 300 &
helper_pid=$!
for _ in $(seq 100); do [[ $(readlink "/proc/$helper_pid/exe") == "$work/bin/evil-helper" ]] && break; sleep 0.1; done

listing=$("$kvscan" --home "$home" scanners --db "$work/db")
contains "scanners: processes listed" "$helper_pid  evil-helper  $work/bin/evil-helper" "$listing"
contains "scanners: the autostart entry listed" "$XDG_CONFIG_HOME/autostart/evil.desktop - $work/bin/evil-autostart" "$listing"
check "scanners: JSON parses" ok "$("$kvscan" --home "$home" scanners --db "$work/db" --json |
  python3 -c 'import json,sys; [json.loads(l) for l in sys.stdin]; print("ok")')"

out=$("$kvscan" --home "$home" flash --db "$work/db"); rc=$?
check "flash: found" 1 "$rc"
contains "flash: the process" "process: PID:$helper_pid $work/bin/evil-helper: Trojan.U.Zbot.jm FOUND" "$out"
contains "flash: its image" "$work/bin/evil-helper: Trojan.U.Zbot.jm FOUND" "$out"
contains "flash: the autostart target" "$work/bin/evil-autostart: Trojan.U.Zbot.jm FOUND" "$out"
contains "flash: the autostart entry" "$XDG_CONFIG_HOME/autostart/evil.desktop: Trojan.U.Zbot.jm FOUND" "$out"
contains "flash: the kind" "Scan type: Flash" "$out"

out=$("$kvscan" --home "$home" flash --db "$work/db" --clean); rc=$?
check "clean: everything removed" 0 "$rc"
contains "clean: the process ended" "Removed: " "$out"
for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$helper_pid" 2>/dev/null || break; sleep 0.1; done
check "clean: the process is gone" no "$(kill -0 "$helper_pid" 2>/dev/null && echo yes || echo no)"
wait "$helper_pid" 2>/dev/null
helper_pid=
for f in "$work/bin/evil-helper" "$work/bin/evil-autostart" "$XDG_CONFIG_HOME/autostart/evil.desktop"; do
  check "clean: $(basename "$f") gone" no "$([[ -e $f ]] && echo yes || echo no)"
done
check "clean: three files kept" 3 "$("$kvscan" --home "$home" quarantine list --json | wc -l)"
"$kvscan" --home "$home" quarantine restore --all >/dev/null; check "restore" 0 $?
check "restore: the entry as it was" "$(md5sum <"$work/desktop.orig")" "$(md5sum <"$XDG_CONFIG_HOME/autostart/evil.desktop")"
check "restore: the program as it was" "$(md5sum <"$work/bin/evil-autostart")" "$(md5sum <"$work/bin/evil-helper")"

# ---- place rules on an offline volume ----
"$winvol" "$work/win"; check "volume built" 0 $?
mkdir -p "$work/win/Users/Ann/AppData/Roaming/Evil" "$work/plsrc/addon"
printf 'not even a program' >"$work/win/Users/Ann/AppData/Roaming/Evil/run.com"
printf 'App\n1\nnow\n' >"$work/plsrc/addon/info"
# A file rule with a wildcard and a folder rule, for every user's
# application data; an exact key; a value rule with a wildcard name.
printf '%s\n' '12000100|%appdata%\Evil\*.com' '12000300|HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run' \
  '12000200|%appdata%\Evi*' '12001000|HKCU\Software\Microsoft\Windows\CurrentVersion\Run!ann*' >"$work/plsrc/addon/pl"
"$kvbtool" build "$work/plsrc" "$work/pldb" >/dev/null; check "place database built" 0 $?
cp "$db/dbmain.kvb" "$work/pldb/"
listing=$("$kvscan" --system "$work/win" --home "$home" scanners --db "$work/pldb")
contains "places listed" "places (6)" "$listing"  # two rules for each user, the key and the value
contains "a Windows autorun listed" 'HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run:AnnRun = C:\Users\Ann\run.exe' "$listing"
out=$("$kvscan" --system "$work/win" --home "$home" quick --db "$work/pldb"); rc=$?
check "places: found" 1 "$rc"
contains "places: the file by its place" 'c:\Users\Ann\AppData\Roaming\Evil\run.com: Trojan.PL.Gen.bot FOUND' "$out"
# The key as the rule spells it below its hive.
contains "places: the key" 'registry key: HKEY_LOCAL_MACHINE\SOFTWARE\microsoft\windows\currentversion\run: Trojan.IRPL.Gen.bot FOUND' "$out"
contains "places: the folder" 'folder: c:\Users\Ann\AppData\Roaming\Evil: Trojan.FPL.Gen.bot FOUND' "$out"
contains "places: the value" 'registry value: HKEY_CURRENT_USER\software\microsoft\windows\currentversion\run:AnnRun: Trojan' "$out"
out=$("$kvscan" --system "$work/win" --home "$home" quick --db "$work/pldb" --clean); rc=$?
check "places: cleaned" 0 "$rc"
check "places: the file gone" no "$([[ -e $work/win/Users/Ann/AppData/Roaming/Evil/run.com ]] && echo yes || echo no)"
listing=$("$kvscan" --system "$work/win" --home "$home" scanners --db "$work/pldb")
check "places: the key gone" "" "$(grep -F 'Run:Updater' <<<"$listing")"
"$kvscan" --system "$work/win" --home "$home" quarantine restore --all >/dev/null; check "places: restored" 0 $?
check "places: the file back" "not even a program" "$(cat "$work/win/Users/Ann/AppData/Roaming/Evil/run.com")"
contains "places: the value back" 'Run:AnnRun = C:\Users\Ann\run.exe' \
  "$("$kvscan" --system "$work/win" --home "$home" scanners --db "$work/pldb")"
contains "places: the key back" 'Run:Updater = "C:\Program Files\Up\up.exe" /q' \
  "$("$kvscan" --system "$work/win" --home "$home" scanners --db "$work/pldb")"
# Place rules alone make a usable database: quick and full scans find by
# them; a scan of named paths, which checks files only, still refuses.
"$kvbtool" build "$work/plsrc" "$work/placesonly" >/dev/null; check "places only: built" 0 $?
out=$("$kvscan" --system "$work/win" --home "$home" quick --db "$work/placesonly" 2>&1); rc=$?
check "places only: found" 1 "$rc"
contains "places only: the file by its place" 'c:\Users\Ann\AppData\Roaming\Evil\run.com: Trojan.PL.Gen.bot FOUND' "$out"
"$kvscan" --home "$home" db --db "$work/placesonly" >/dev/null 2>&1; check "places only: db says usable" 0 $?
err=$("$kvscan" --home "$home" scan --db "$work/placesonly" "$work/win/Users" 2>&1); rc=$?
check "places only: a scan of paths refused" 2 "$rc"
contains "places only: why" "holds only place rules, which quick and full scans use" "$err"

# A key rule that names a service key: the service is the finding, unless
# the white list knows its image; then nothing is.
printf 'MZ evil service' >"$work/win/Windows/evil.exe"
mkdir -p "$work/svcsrc/addon"
printf 'App\n1\nnow\n' >"$work/svcsrc/addon/info"
printf '%s\n' '12000300|HKLM\SYSTEM\CurrentControlSet\Services\EvilSvc' >"$work/svcsrc/addon/pl"
"$kvbtool" build "$work/svcsrc" "$work/svcdb" >/dev/null && cp "$db/dbmain.kvb" "$work/svcdb/"
out=$("$kvscan" --system "$work/win" --home "$home" quick --db "$work/svcdb")
contains "service place: a service finding" 'service: HKEY_LOCAL_MACHINE\SYSTEM\ControlSet002\services\evilsvc: Trojan.IRPL.Gen.bot FOUND' "$out"
check "service place: no key finding" "" "$(grep -F 'registry key:' <<<"$out")"
printf '%s %s 12000000\n' "$(md5sum <"$work/win/Windows/evil.exe" | cut -c1-32)" "$(stat -c %s "$work/win/Windows/evil.exe")" \
  >"$work/svcsrc/addon/whitelst.txt"
"$kvbtool" build "$work/svcsrc" "$work/svcdb2" >/dev/null && cp "$db/dbmain.kvb" "$work/svcdb2/"
out=$("$kvscan" --system "$work/win" --home "$home" quick --db "$work/svcdb2"); rc=$?
check "service place, white-listed image: nothing" 0 "$rc"

finish

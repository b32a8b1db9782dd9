#!/usr/bin/env bash
# kvscan on the program's own files under --home: settings (config.dat) and
# the ignore list (exclusions.dat) and the scan logs.
#   kvscan_program_files_test.sh KVSCAN
set -uo pipefail
kvscan=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home

# ---- settings ----
out=$("$kvscan" --home "$home" settings show)
check "show exits 0" 0 $?
contains "defaults" "AutomaticLog = True" "$out"
check "no file is written by showing" no "$([[ -e $home/User/config.dat ]] && echo yes || echo no)"
"$kvscan" --home "$home" settings set language Deutsch
check "set exits 0" 0 $?
"$kvscan" --home "$home" settings set WarnOutdatedDays 14
# Seven Booleans ("False" 12 bytes, "True" 10) take 74 bytes; then the
# integer 14 and the length-prefixed UTF-16 "Deutsch".
check "the file's bytes: WarnOutdatedDays and Language" \
  "0e000000 07004400 65007500 74007300 63006800" \
  "$(od -An -tx1 -j 74 -N 20 "$home/User/config.dat" | tr -d ' \n' | sed 's/\(........\)/\1 /g;s/ $//')"
check "mode" 600 "$(stat -c %a "$home/User/config.dat")"
out=$("$kvscan" --home "$home" settings show --json)
contains "json" '"Language":"Deutsch"' "$out"
contains "json integer" '"WarnOutdatedDays":"14"' "$out"

err=$("$kvscan" --home "$home" settings set Password hunter2 2>&1)
check "a password in the arguments is refused" 2 $?
contains "and says how" "settings set Password -" "$err"
printf 'hunter2\n' | "$kvscan" --home "$home" settings set Password -
check "a password on standard input is taken" 0 $?
out=$("$kvscan" --home "$home" settings show --json)
contains "never shown" '"Password":"(hidden)"' "$out"
check "not in the output" "" "$(grep -o hunter2 <<<"$out")"

err=$("$kvscan" --home "$home" settings set NoSuch 1 2>&1)
check "unknown name" 2 $?
contains "named" "no setting named NoSuch" "$err"
err=$("$kvscan" --home "$home" settings set OpenLog perhaps 2>&1)
check "bad Boolean" 2 $?

# The two switches that live on the desktop as well as in the file.
export XDG_CONFIG_HOME=$work/xdg
"$kvscan" --home "$home" settings set Autorun True
check "Autorun on" 0 $?
entry=$(cat "$XDG_CONFIG_HOME/autostart/kvclean.desktop" 2>/dev/null)
contains "the start entry runs the window with -flash" "kvclean\" -flash" "$entry"
contains "shown from the desktop" '"Autorun":"True"' "$("$kvscan" --home "$home" settings show --json)"
rm "$XDG_CONFIG_HOME/autostart/kvclean.desktop"
contains "an entry removed by hand shows as off" '"Autorun":"False"' "$("$kvscan" --home "$home" settings show --json)"
export XDG_DATA_HOME=$work/data
# The file managers' "Scan with Kelvo Sweeper": each in its own form, and a
# Thunar action of someone else's kept.
mkdir -p "$XDG_CONFIG_HOME/Thunar"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<actions>\n<action>\n\t<name>Open Terminal Here</name>\n\t<unique-id>1-1</unique-id>\n\t<command>exo-open %%f</command>\n</action>\n</actions>\n' \
  > "$XDG_CONFIG_HOME/Thunar/uca.xml"
"$kvscan" --home "$home" settings set ContextMenu True
check "ContextMenu on" "ShowContextMenu=1" "$(cat "$XDG_CONFIG_HOME/kelvo-sweeper/shell.conf" 2>/dev/null)"
script="$XDG_DATA_HOME/nautilus/scripts/Scan with Kelvo Sweeper"
check "the Nautilus script can run" yes "$([[ -x "$script" ]] && echo yes)"
check "the Caja script is the same" "$(cat "$script")" "$(cat "$XDG_CONFIG_HOME/caja/scripts/Scan with Kelvo Sweeper" 2>/dev/null)"
contains "the script starts the window with the selection after --" "kvclean' -- \"\$@\"" "$(cat "$script")"
contains "the Nemo action" 'kvclean" -- %F' "$(cat "$XDG_DATA_HOME/nemo/actions/kelvo-sweeper.nemo_action" 2>/dev/null)"
contains "the Dolphin service menu" "Name=Scan with Kelvo Sweeper" "$(cat "$XDG_DATA_HOME/kio/servicemenus/kelvo-sweeper.desktop" 2>/dev/null)"
uca=$(cat "$XDG_CONFIG_HOME/Thunar/uca.xml")
contains "the Thunar action" "<unique-id>kelvo-sweeper-scan</unique-id>" "$uca"
contains "beside the one that was there" "<unique-id>1-1</unique-id>" "$uca"
# The script really hands the files on: a stand-in program records them.
fake=$work/fakebin && mkdir -p "$fake"
sed "s|exec '.*' -- \"\$@\"|exec printf '%s\\\\n' \"\$@\"|" "$script" > "$fake/run" && chmod +x "$fake/run"
check "the selection arrives as absolute paths" "$(printf '%s\n' "$work/a b" /abs/c)" "$(cd "$work" && "$fake/run" "a b" /abs/c)"
"$kvscan" --home "$home" settings set ContextMenu True
check "a second write keeps one Thunar action" 1 "$(grep -c kelvo-sweeper-scan "$XDG_CONFIG_HOME/Thunar/uca.xml")"
"$kvscan" --home "$home" settings set ContextMenu False
check "ContextMenu off" "ShowContextMenu=0" "$(cat "$XDG_CONFIG_HOME/kelvo-sweeper/shell.conf" 2>/dev/null)"
contains "and in the file" '"ContextMenu":"False"' "$("$kvscan" --home "$home" settings show --json)"
check "the items are gone" "" "$(find "$XDG_DATA_HOME" "$XDG_CONFIG_HOME/caja" -type f 2>/dev/null)"
uca=$(cat "$XDG_CONFIG_HOME/Thunar/uca.xml")
check "Thunar keeps only the other action" "0 1" "$(grep -c kelvo-sweeper-scan <<<"$uca") $(grep -c '<action>' <<<"$uca")"
# A file where the autostart folder should be: even root cannot write there.
mkdir -p "$work/ro" && touch "$work/ro/autostart"
before=$(md5sum <"$home/User/config.dat")
err=$(XDG_CONFIG_HOME=$work/ro "$kvscan" --home "$home" settings set Autorun True 2>&1)
check "a desktop that cannot be written fails" 2 $?
contains "and says why" "settings set Autorun" "$err"
check "the file is left as it was" "$before" "$(md5sum <"$home/User/config.dat")"

# A damaged file: read as far as it goes, and not written over by reading.
head -c 40 "$home/User/config.dat" >"$work/cut" && cp "$work/cut" "$home/User/config.dat"
err=$("$kvscan" --home "$home" settings show 2>&1 >/dev/null)
contains "damage is said" "damaged" "$err"
check "the damaged file stays" "$(md5sum <"$work/cut")" "$(md5sum <"$home/User/config.dat")"

# ---- ignore list ----
out=$("$kvscan" --home "$home" ignore list)
check "empty list" "The ignore list is empty." "$out"
cd "$work"
"$kvscan" --home "$home" ignore add --file ./Sub/Tool.EXE
check "add a file" 0 $?
"$kvscan" --home "$home" ignore add --folder 'C:\Tools'
"$kvscan" --home "$home" ignore add --key 'HKLM\Software\Evil'
"$kvscan" --home "$home" ignore add --value 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' Evil
err=$("$kvscan" --home "$home" ignore add --file "$work/Sub/../Sub//Tool.EXE" 2>&1)
check "the same file spelt otherwise is there already" 0 $?
contains "and says so" "already in the list" "$err"
out=$("$kvscan" --home "$home" ignore list)
expected="1  file  $work/Sub/Tool.EXE"  # a Linux path keeps its case; a Windows path is lower-cased
expected+=$'\n''2  folder  c:\tools\'
expected+=$'\n''3  registry key  HKEY_LOCAL_MACHINE\Software\Evil\'
expected+=$'\n''4  registry value  HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run  Evil'
check "listing" "$expected" "$out"
out=$("$kvscan" --home "$home" ignore list --json | sed -n 2p)
check "json" '{"n":2,"category":191,"category_name":"folder","value":"c:\\tools\\","value_ex":""}' "$out"
# The folder entry's bytes, after the file entry: category 191, length 18,
# "c:\tools\" in UTF-16LE.
entry1=$(( 1 + 4 + 2 * ${#work} + 2 * 13 ))
check "the file's bytes" "bf1200000063003a005c0074006f006f006c0073005c00" \
  "$(od -An -tx1 -j $entry1 -N 23 "$home/Common/exclusions.dat" | tr -d ' \n')"
"$kvscan" --home "$home" ignore remove 1
check "remove" 0 $?
out=$("$kvscan" --home "$home" ignore list)
contains "renumbered" '1  folder  c:\tools\' "$out"
"$kvscan" --home "$home" ignore remove 4 2>/dev/null
check "remove past the end" 2 $?
"$kvscan" --home "$home" ignore add --key 'HKXX\a' 2>/dev/null
check "unknown root" 2 $?
"$kvscan" --home "$home" ignore add --bogus x 2>/dev/null
check "unknown form" 2 $?

# ---- logs ----
out=$("$kvscan" --home "$home" logs list)
check "no logs" "No scan logs." "$out"
logdir=$("$kvscan" --home "$home" logs path)
check "log folder" "$home/User/Log/" "$logdir"
printf 'second\r\n' >"$logdir/kelvox-log-2015-03-18 (08-29-23).txt"
printf 'first\r\n' >"$logdir/kelvox-log-2014-01-01 (00-00-00).txt"
printf 'other' >"$logdir/notes.TXT"
out=$("$kvscan" --home "$home" logs list)
check "oldest first, .txt only" "1  kelvox-log-2014-01-01 (00-00-00).txt
2  kelvox-log-2015-03-18 (08-29-23).txt" "$out"
check "show prints the file as it is" "7365636f6e640d0a" "$("$kvscan" --home "$home" logs show 2 | od -An -tx1 | tr -d ' \n')"
"$kvscan" --home "$home" logs delete 1
check "delete" no "$([[ -e "$logdir/kelvox-log-2014-01-01 (00-00-00).txt" ]] && echo yes || echo no)"
out=$("$kvscan" --home "$home" logs list --json)
check "json" "{\"n\":1,\"file\":\"${logdir}kelvox-log-2015-03-18 (08-29-23).txt\"}" "$out"
"$kvscan" --home "$home" logs show 2 2>/dev/null
check "no such log" 2 $?
finish

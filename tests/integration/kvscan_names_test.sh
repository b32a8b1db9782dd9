#!/usr/bin/env bash
# Names that hold anything a file name can (letters beyond ASCII, emoji,
# bytes that are not UTF-8, backslashes, line breaks, terminal escapes, 255
# bytes): cleaned, kept in the quarantine under their own names (read by the
# independent reader), restored byte for byte; escaped in the scan log and by
# `logs show`, which shows only regular files; and registry value names (a
# line break in one too) in JSON threat lines, with what a repair writes.
#   kvscan_names_test.sh KVSCAN DB_DIR
set -uo pipefail
kvscan=$1 db=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home
quarantine=$home/User/Quarantine
logs=$home/User/Log
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
long=$(printf 'n%.0s' {1..251}).com
names=("plain.com" "oké.com" "😀.com" $'bad\xff\xfe.com' 'a\b.com' 'ends in\' $'new\nline.com'
  $'esc\e[31mred.com' "$long")
mkdir -p "$work/files"
for name in "${names[@]}"; do printf '%s' "$eicar" >"$work/files/$name"; done
# The folder's names and contents, as bytes.
contents() {
  python3 -c '
import hashlib, os, sys
d = sys.argv[1].encode()
for n in sorted(os.listdir(d)):
    print(n.hex(), hashlib.md5(open(os.path.join(d, n), "rb").read()).hexdigest())' "$1"
}
before=$(contents "$work/files")
check "the file system holds every name" "${#names[@]}" "$(wc -l <<<"$before")"

# ---- cleaned, kept under its own name, restored byte for byte ----
cd "$work"
out=$("$kvscan" --home "$home" scan --db "$db" --clean files); rc=$?
check "clean: everything removed" 0 "$rc"
contains "clean: the summary" "Threats removed: ${#names[@]}" "$out"
check "clean: no file left" "" "$(contents files)"
contains "clean: a name that is not UTF-8, escaped" 'Removed: files/bad\xFF\xFE.com' "$out"
contains "clean: a line break, escaped" 'Removed: files/new\nline.com' "$out"
check "clean: no escape byte reaches the terminal" no "$([[ $out == *$'\e'* ]] && echo yes || echo no)"
check "clean: two files per record" $((2 * ${#names[@]})) "$(ls "$quarantine" | wc -l)"
# The independent reader finds each entry under the file's own name (it
# checks that) and unscrambles the same bytes.
read_ok=0
for data in "$quarantine"/*.data; do
  guid=$(basename "$data" .data)
  if python3 "$here/quarantine_reader.py" "$quarantine" "$guid" "$work/read-back" >/dev/null &&
    [[ "$(md5sum <"$work/read-back")" == "$(printf '%s' "$eicar" | md5sum)" ]]; then
    read_ok=$((read_ok + 1))
  else
    echo "independent reader: $guid not read"
  fi
done
check "independent reader: every record" "${#names[@]}" "$read_ok"
out=$("$kvscan" --home "$home" quarantine restore --all); rc=$?
check "restore: exit" 0 "$rc"
check "restore: every name and content as it was" "$before" "$(contents files)"
check "restore: the quarantine is empty" 0 "$(ls "$quarantine" | wc -l)"

# ---- the scan log: one line per threat, names escaped ----
log=$(ls "$logs"/*.txt | head -1)
check "log: written" yes "$([[ -f $log ]] && echo yes || echo no)"
text=$(cat "$log")
contains "log: a line break stays in its line" 'files/new\nline.com]' "$text"
contains "log: bytes that are not UTF-8" 'files/bad\xFF\xFE.com]' "$text"
contains "log: a terminal escape" 'files/esc\x1B[31mred.com]' "$text"
contains "log: a backslash stays one" 'files/a\b.com]' "$text"
check "log: no escape byte" no "$([[ $text == *$'\e'* ]] && echo yes || echo no)"
check "log: one line per threat" "${#names[@]}" "$(grep -c 'Risk.U.EICAR-Test-File.bot \[' "$log")"
# A raw line break in a name would start a line of its own (ending in LF
# alone); every line of the log ends in CR LF.
check "log: no line made by a name" 0 "$(grep -c -v $'\r$' "$log")"

# ---- logs show: escaped as every text output, only regular files ----
out=$("$kvscan" --home "$home" logs show 1); rc=$?
check "logs show: exit" 0 "$rc"
contains "logs show: the log's lines" 'files/new\nline.com]' "$out"
# A log written before names were escaped in it, or by someone else.
printf 'Files detected: 2\r\nTrojan.X [/tmp/\e]0;owned\a\e[2J\xff.exe]\r\nTrojan.Y [/tmp/a\nb.exe]\r\n' \
  >"$logs/kelvox-log-2000-01-01 (00-00-00).txt"
out=$("$kvscan" --home "$home" logs show 1); rc=$?
check "logs show raw: exit" 0 "$rc"
check "logs show raw: the log's lines, what is in them escaped" \
  $'Files detected: 2\r\nTrojan.X [/tmp/\\x1B]0;owned\\x07\\x1B[2J\\xFF.exe]\r\nTrojan.Y [/tmp/a\\nb.exe]\r' "$out"
# Not a regular file: an error, never an empty log.
mkdir "$logs/x-folder.txt"
mkfifo "$logs/y-fifo.txt"
n=$("$kvscan" --home "$home" logs list | grep -c '')
for kind in folder fifo; do
  case $kind in folder) at=$((n - 1)) ;; fifo) at=$n ;; esac
  err=$(timeout 20 "$kvscan" --home "$home" logs show "$at" 2>&1 >/dev/null); rc=$?
  check "logs show $kind: error" 2 "$rc"
  contains "logs show $kind: said" "not a regular file" "$err"
done

# ---- JSON threat lines name a registry value and what a repair writes ----
# A Wine prefix of its own: a policy and a browser command to repair, and a
# Run value (with a line break in its name) that starts a detected file.
prefix=$work/prefix
mkdir -p "$prefix/drive_c/Evil" "$prefix/dosdevices"
ln -s ../drive_c "$prefix/dosdevices/c:"
printf '%s' "$eicar" >"$prefix/drive_c/Evil/run.com"
cat >"$prefix/system.reg" <<'REG'
WINE REGISTRY Version 2
;; All keys relative to \\Machine

#arch=win64

[Software\\Microsoft\\Security Center] 1700000000
"UACDisableNotify"=dword:00000001

[Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE] 1700000000
@="C:\\Program Files\\Internet Explorer\\iexplore.exe"

[Software\\Clients\\StartMenuInternet\\IEXPLORE.EXE\\shell\\open\\command] 1700000000
@="C:\\Evil\\browser.exe"

[Software\\Microsoft\\Windows\\CurrentVersion\\Run] 1700000000
"Evil\nLine"="C:\\Evil\\run.com"
REG
out=$("$kvscan" --system "$prefix" --home "$home" quick --db "$db" --json); rc=$?
check "registry json: found" 1 "$rc"
check "registry json: the values named" ok "$(python3 -c '
import json, sys
threats = {t["name"] + ":" + t["display_value"]: t for t in
           (json.loads(l).get("threat") for l in sys.stdin) if t}
def one(name, key):
    return threats[name + ":" + key]
policy = one("Hack.UACDisableNotify", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Security Center")
assert list(policy) == ["category", "category_name", "display_value", "name", "level", "value_name",
                        "repair_value", "items"], list(policy)
assert (policy["category"], policy["value_name"], policy["repair_value"], policy["items"]) == \
    (193, "UACDisableNotify", 0, []), policy
browser = one("Hack.AppPaths",
              "HKEY_LOCAL_MACHINE\\SOFTWARE\\Clients\\StartMenuInternet\\IEXPLORE.EXE\\shell\\open\\command")
assert browser["value_name"] == "" and \
    browser["repair_value"] == "c:\\program files\\internet explorer\\iexplore.exe", browser
run = one("Risk.U.EICAR-Test-File.bot", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run")
assert run["value_name"] == "Evil\nLine" and "repair_value" not in run, run
(item,) = run["items"]
assert item == {"category": 193, "value": "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run:Evil\nLine",
                "value_name": "Evil\nLine"}, item
file = one("Risk.U.EICAR-Test-File.bot", "c:\\evil\\run.com")
assert "value_name" not in file and "value_name" not in file["items"][0], file
print("ok")' <<<"$out")"

finish

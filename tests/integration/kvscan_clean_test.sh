#!/usr/bin/env bash
# kvscan --clean and kvscan quarantine: threats backed up and removed, the
# quarantine read by an independent reader, restores (also beside a
# different file and onto an offline Windows volume), damaged records.
#   kvscan_clean_test.sh KVSCAN DB_DIR MAKE_WINDOWS_VOLUME
set -uo pipefail
kvscan=$1 db=$2 winvol=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home
quarantine=$home/User/Quarantine
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
mkdir -p "$work/files/sub"
printf '%s' "$eicar" >"$work/files/sub/evil.com"
printf '%s' "$eicar" >"$work/original"
printf 'clean text\n' >"$work/files/readme.txt"

# ---- scan --clean ----
cd "$work"
out=$("$kvscan" --home "$home" scan --db "$db" --clean files); rc=$?
check "everything removed: exit" 0 "$rc"
contains "the finding" "files/sub/evil.com: Risk.U.EICAR-Test-File.bot FOUND" "$out"
contains "the removal log" "Removed: files/sub/evil.com" "$out"
contains "the summary" "Threats removed: 1" "$out"
check "the file is gone" no "$([[ -e files/sub/evil.com ]] && echo yes || echo no)"
check "the clean file stays" "clean text" "$(cat files/readme.txt)"
check "two files in the quarantine" 2 "$(ls "$quarantine" | wc -l)"
check "the quarantine is the user's alone" 700 "$(stat -c %a "$quarantine")"
guid=$(ls "$quarantine" | sed -n 's/\.data$//p')
listing=$("$kvscan" --home "$home" quarantine list)
contains "listed by its full path" "$guid" "$listing"
contains "listed with its name" "file  $work/files/sub/evil.com  Risk.U.EICAR-Test-File.bot" "$listing"

# An independent reader gets the bytes back from the two files.
facts=$(python3 "$here/quarantine_reader.py" "$quarantine" "$guid" "$work/read-back")
check "independent reader: exit" 0 $?
contains "independent reader: record" "190 190 evil.com $work/files/sub/evil.com Risk.U.EICAR-Test-File.bot" "$facts"
check "independent reader: bytes" "$(md5sum <"$work/original")" "$(md5sum <"$work/read-back")"

# Restored from anywhere, to where it was.
(cd / && "$kvscan" --home "$home" quarantine restore "$guid" >/dev/null)
check "restore: exit" 0 $?
check "restore: the same bytes" "$(md5sum <"$work/original")" "$(md5sum <files/sub/evil.com)"
check "restore: the record goes" 0 "$(ls "$quarantine" | wc -l)"

# A different file in its place is never written over.
"$kvscan" --home "$home" scan --db "$db" --clean files >/dev/null
printf 'mine\n' >files/sub/evil.com
out=$("$kvscan" --home "$home" quarantine restore --all); rc=$?
check "restore beside: exit" 0 "$rc"
contains "restore beside: said" 'restored as "evil (restored).com" beside it' "$out"
check "restore beside: the other file stays" "mine" "$(cat files/sub/evil.com)"
check "restore beside: the backup beside it" "$(md5sum <"$work/original")" "$(md5sum <"files/sub/evil (restored).com")"
rm -f "files/sub/evil (restored).com" files/sub/evil.com

# ---- JSON ----
printf '%s' "$eicar" >files/sub/evil.com
out=$("$kvscan" --home "$home" scan --db "$db" --clean --json files)
check "json: every line parses" ok "$(python3 -c '
import json, sys
lines = [json.loads(l) for l in sys.stdin]
steps = [l["removal"] for l in lines if "removal" in l]
assert {"item": "files/sub/evil.com", "success": True} in steps, steps
threat = [s for s in steps if "threat" in s][0]
assert threat["removed"] and len(threat["quarantine"]) == 1, threat
assert lines[-1]["summary"]["removed"] == 1 and lines[-1]["summary"]["remaining"] == 0
print("ok")' <<<"$out")"
contains "json list" '"category_name":"file"' "$("$kvscan" --home "$home" quarantine list --json)"
"$kvscan" --home "$home" quarantine delete --all >/dev/null
check "delete --all" "The quarantine is empty." "$("$kvscan" --home "$home" quarantine list)"

# ---- a backup that cannot be made: the threat stays ----
# No file may grow (writes fail with "File too large"); the scan log is off
# so that only the quarantine writes.
printf '%s' "$eicar" >files/sub/evil.com
"$kvscan" --home "$home" settings set AutomaticLog False
out=$(trap '' XFSZ; ulimit -f 0; "$kvscan" --home "$home" scan --db "$db" --clean files 2>&1); rc=$?
check "no backup: something remains" 1 "$rc"
contains "no backup: said" "Not removed: files/sub/evil.com" "$out"
contains "no backup: why" "not backed up" "$out"
check "no backup: the file stays" "$(md5sum <"$work/original")" "$(md5sum <files/sub/evil.com)"
check "no backup: nothing half-written" "" "$(ls "$quarantine")"
"$kvscan" --home "$home" settings set AutomaticLog True
# Without a quarantine folder there is no cleaning at all.
rm -rf "$quarantine" && printf 'not a folder' >"$quarantine"
err=$("$kvscan" --home "$home" scan --db "$db" --clean files 2>&1); rc=$?
check "no quarantine folder: refused" 2 "$rc"
contains "no quarantine folder: said" "--clean needs the quarantine folder" "$err"
check "no quarantine folder: the file stays" "$(md5sum <"$work/original")" "$(md5sum <files/sub/evil.com)"
rm -f "$quarantine"

# ---- damaged records and bad arguments ----
mkdir -p "$quarantine"
printf 'garbage' >"$quarantine/{00000000-0000-0000-0000-0000000000AA}.data"
printf 'garbage' >"$quarantine/notes.txt"
out=$("$kvscan" --home "$home" quarantine list)
contains "damaged: listed with why" "damaged: damaged record" "$out"
err=$("$kvscan" --home "$home" quarantine restore '{00000000-0000-0000-0000-0000000000aa}' 2>&1); rc=$?
check "damaged: not restored" 2 "$rc"
contains "damaged: said" "cannot be restored" "$err"
"$kvscan" --home "$home" quarantine delete '{00000000-0000-0000-0000-0000000000AA}' >/dev/null
check "damaged: deleted" "notes.txt" "$(ls "$quarantine")"
"$kvscan" --home "$home" quarantine restore nonsense >/dev/null 2>&1; check "not a GUID" 2 $?
"$kvscan" --home "$home" quarantine restore '{00000000-0000-0000-0000-0000000000BB}' >/dev/null 2>&1
check "no such record" 2 $?
"$kvscan" --home "$home" quarantine list --clean >/dev/null 2>&1; check "--clean only with scans" 2 $?

# ---- an offline Windows volume ----
"$winvol" "$work/win"; check "volume built" 0 $?
mkdir -p "$work/win/Users/Ann/AppData/Roaming/Evil"
printf '%s' "$eicar" >"$work/win/Users/Ann/AppData/Roaming/Evil/run.com"
out=$("$kvscan" --home "$home" --system "$work/win" quick --db "$db" --clean); rc=$?
check "volume: cleaned" 0 "$rc"
check "volume: the file is gone" no "$([[ -e $work/win/Users/Ann/AppData/Roaming/Evil/run.com ]] && echo yes || echo no)"
out=$("$kvscan" --home "$home" --system "$work/win" quarantine restore --all); rc=$?
check "volume: restored" 0 "$rc"
check "volume: the same bytes" "$(md5sum <"$work/original")" \
  "$(md5sum <"$work/win/Users/Ann/AppData/Roaming/Evil/run.com")"

finish

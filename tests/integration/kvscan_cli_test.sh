#!/usr/bin/env bash
# kvscan end to end: exit codes, text and JSON output, the db command, and a
# database built by kvbtool.
#   kvscan_cli_test.sh KVSCAN KVBTOOL BUNDLED_DB_DIR MAKE_SAMPLES MAKE_WINDOWS_VOLUME
set -uo pipefail
KVSCAN=$1 KVBTOOL=$2 BUNDLED=$3 SAMPLES=$4 WINVOL=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
# The program's folders live in the test's own folder, never the user's.
export KVSWEEPER_HOME=$work/home

mkdir -p "$work/files/sub" "$work/db"
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-' 'ANTIVIRUS-TEST-FILE!$H+H*' > "$work/files/sub/eicar.com"
echo clean > "$work/files/clean.txt"
: > "$work/files/empty"
# The bundled database is used in place; keep a copy so nothing can touch it.
cp "$BUNDLED"/*.kvb "$work/db/"

# Without --db: the program's database folder, started from the bundled
# database the first time.
out=$("$KVSCAN" scan "$work/files"); rc=$?
check "found exits 1" 1 "$rc"
check "database folder seeded" "dbaddon.kvb dbmain.kvb" "$(ls "$work/home/Common/Database" | tr '\n' ' ' | sed 's/ $//')"
check "program folders made" "Log Quarantine" "$(ls "$work/home/User" | tr '\n' ' ' | sed 's/ $//')"
contains "detection line" "$work/files/sub/eicar.com: Risk.U.EICAR-Test-File.bot FOUND" "$out"
contains "summary files" "Files checked: 3" "$out"
contains "summary threats" "Threats found: 1" "$out"

out=$("$KVSCAN" scan --db "$work/db" "$work/files/clean.txt"); rc=$?
check "clean exits 0" 0 "$rc"

# JSON lines: one object per file, then the threats found, then the summary.
out=$("$KVSCAN" scan --db "$work/db" --json "$work/files/sub/eicar.com" "$work/files/empty" "$work/missing"); rc=$?
check "json exit" 1 "$rc"
check "json lines" 5 "$(printf '%s\n' "$out" | wc -l)"
check "json detection" "{\"path\":\"$work/files/sub/eicar.com\",\"result\":0,\"infected\":true,\"name\":\"Risk.U.EICAR-Test-File.bot\"}" "$(sed -n 1p <<<"$out")"
check "json empty file" "{\"path\":\"$work/files/empty\",\"result\":1,\"infected\":false,\"name\":\"\"}" "$(sed -n 2p <<<"$out")"
check "json missing path" "{\"path\":\"$work/missing\",\"error\":\"No such file or directory\"}" "$(sed -n 3p <<<"$out")"
check "json threat" "{\"threat\":{\"category\":190,\"category_name\":\"file\",\"display_value\":\"$work/files/sub/eicar.com\",\"name\":\"Risk.U.EICAR-Test-File.bot\",\"level\":5,\"items\":[{\"category\":190,\"value\":\"$work/files/sub/eicar.com\"}]}}" "$(sed -n 4p <<<"$out")"
contains "json summary" '{"summary":{"files":2,"threats":1,"errors":1,' "$(sed -n 5p <<<"$out")"

# Several checking threads: the same files and verdicts.
out=$("$KVSCAN" scan --db "$work/db" --threads 3 --json "$work/files"); rc=$?
check "threads exit" 1 "$rc"
contains "threads summary" '{"summary":{"files":3,"threats":1,"errors":0,' "$(tail -1 <<<"$out")"
contains "threads detection" "\"path\":\"$work/files/sub/eicar.com\",\"result\":0,\"infected\":true" "$out"
"$KVSCAN" scan --threads 0 "$work/files" >/dev/null 2>&1; check "threads 0" 2 $?

# Options: without the MD5 bit nothing is found.
"$KVSCAN" scan --db "$work/db" --options 0x102FD "$work/files" >/dev/null; check "options hex" 0 $?
"$KVSCAN" scan --db "$work/db" --options 66303 "$work/files" >/dev/null; check "options decimal" 1 $?

# Errors: exit 2.
"$KVSCAN" scan --db "$work/nodb" "$work/files" >/dev/null 2>&1; check "missing db folder" 2 $?
"$KVSCAN" scan --options zz "$work/files" >/dev/null 2>&1; check "bad options" 2 $?
"$KVSCAN" scan >/dev/null 2>&1; check "no paths" 2 $?
"$KVSCAN" frobnicate >/dev/null 2>&1; check "unknown command" 2 $?
"$KVSCAN" --help >/dev/null; check "help" 0 $?
contains "version" "kvscan " "$("$KVSCAN" --version)"

# The file information record.
printf abc > "$work/abc.txt"
check "info text file" '{"sent":"-1","md5":{"hash":"900150983CD24FB0D6963F7D28E17F72","size":"3"},"subs":"Unknown","fuz":{"size":"0"},"pe":"x86","ep":"00","sec":[]}' \
  "$("$KVSCAN" info "$work/abc.txt")"
"$KVSCAN" info "$work/missing" >/dev/null 2>&1; check "info missing file" 2 $?

# The db command.
check "db" '{"main":{"state":"loaded","version":"1.0.0","date":"2026-12-13 00:00","signatures":1},"addon":{"state":"loaded","version":"1.0.0","date":"2026-12-13 00:00","signatures":0},"places":{"main":0,"addon":0}}' \
  "$("$KVSCAN" db --db "$work/db")"

# A database built by kvbtool from a source folder, with its own names.
mkdir -p "$work/src/main" "$work/src/addon"
echo "$(md5sum < "$work/files/clean.txt" | cut -c1-32) 6 12030000000000070000030F" > "$work/src/addon/md5.txt"
printf 'App\n9.9\nnow\n' > "$work/src/addon/info"
echo '{"type":{"12000000":"Trojan"},"analysts":{"00030000":".jm"},"family":{"00000007":"Zbot"}}' > "$work/src/addon/index"
"$KVBTOOL" check "$work/src" >/dev/null; check "kvbtool check" 0 $?
"$KVBTOOL" build "$work/src" "$work/db2" >/dev/null; check "kvbtool build" 0 $?
out=$("$KVSCAN" scan --db "$work/db2" "$work/files/clean.txt")
contains "built db detects" "clean.txt: Trojan.U.Zbot.jm FOUND" "$out"
contains "kvbtool list" "md5" "$("$KVBTOOL" list "$work/db2/dbaddon.kvb")"
"$KVBTOOL" unpack "$work/db2/dbaddon.kvb" "$work/unpacked" >/dev/null; check "kvbtool unpack" 0 $?
# A database folder that holds archives is used as it is, never reseeded;
# --home wins over the environment.
mkdir -p "$work/home2/Common/Database"
cp "$work/db2/"*.kvb "$work/home2/Common/Database/"
out=$("$KVSCAN" --home "$work/home2" scan "$work/files/clean.txt")
contains "--home database used as it is" "clean.txt: Trojan.U.Zbot.jm FOUND" "$out"
check "--home database not reseeded" "$(md5sum < "$work/db2/dbaddon.kvb")" "$(md5sum < "$work/home2/Common/Database/dbaddon.kvb")"
check "unpacked md5 entry" 32 "$(stat -c %s "$work/unpacked/md5")"
echo "not a digest 6 12000000" >> "$work/src/addon/md5.txt"
out=$("$KVBTOOL" check "$work/src"); rc=$?
check "kvbtool check bad line" 1 "$rc"
contains "kvbtool check names the line" "md5.txt:2:" "$out"

# A corrupt archive is deleted by the load and the scan still runs.
echo "garbage" > "$work/db2/dbmain.kvb"
"$KVSCAN" scan --db "$work/db2" "$work/files/clean.txt" >/dev/null; check "corrupt main still scans" 1 $?
check "corrupt archive deleted" no "$([[ -e "$work/db2/dbmain.kvb" ]] && echo yes || echo no)"

# Every PE stage by its name: one database with a record for each stage,
# options that switch the earlier stages off, and one with byte patterns only.
facts=$("$SAMPLES" "$work/pe")
fact() { sed -n "s/^$1=//p" <<<"$facts"; }
mkdir -p "$work/pesrc/addon" "$work/epsrc/addon"
printf 'App\n1.0\nnow\n' | tee "$work/pesrc/addon/info" > "$work/epsrc/addon/info"
echo "1200002A:3:EP+0:$(fact ep_hex)" | tee "$work/pesrc/addon/mask" > "$work/epsrc/addon/mask"
echo "2:.text!-1|.data!-1:5" > "$work/pesrc/addon/sesi"
echo "$(fact data_md5) $(fact data_size) 12000000" > "$work/pesrc/addon/smd5.txt"
echo "0:$(fact fuzzy):100:120000000000000000000002" > "$work/pesrc/addon/fuzzy"
"$KVBTOOL" build "$work/pesrc" "$work/pedb" >/dev/null; check "kvbtool build pe stages" 0 $?
"$KVBTOOL" build "$work/epsrc" "$work/epdb" >/dev/null; check "kvbtool build patterns" 0 $?
name_of() {  # name_of DB OPTIONS FILE
  "$KVSCAN" scan --json --db "$1" --options "$2" "$3" | sed -n '1s/.*"name":"\(.*\)"}$/\1/p'
}
check "section layout" "Mal/Fraud!se-5" "$(name_of "$work/pedb" 0x102FF "$work/pe/stage.exe")"
check "section md5" "Trojan.Win32.Gen.bot!s2" "$(name_of "$work/pedb" 0x102EF "$work/pe/stage.exe")"
check "whole-file fuzzy" "Trojan.Win32.Gen.0000.bot!ff" "$(name_of "$work/pedb" 0x102CF "$work/pe/stage.exe")"
check "byte pattern" "Trojan.Win32.Gen.bot!ep-42" "$(name_of "$work/epdb" 0x102FF "$work/pe/stage.exe")"
check "no stage" "" "$(name_of "$work/epdb" 0x102DF "$work/pe/stage.exe")"
check "broken executable" "Broken Executable (PE file contains no sections)" \
  "$(name_of "$work/epdb" 0x40FF "$work/pe/broken.exe")"
check "broken executable not asked" "" "$(name_of "$work/epdb" 0x102FF "$work/pe/broken.exe")"

# The same stages from an archive written by another producer: Python's
# zipfile (deflate, CR LF lines), scrambled as the format describes.
mkdir -p "$work/pydb"
python3 - "$work/pydb/dbaddon.kvb" "$(fact ep_hex)" <<'PY'
import hashlib, io, sys, zipfile
out, ep = sys.argv[1], sys.argv[2]
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("info", "Other\r\n2.0\r\nnow\r\n")
    z.writestr("mask", f"12000001:1:EP+0:00000000\r\n1200002B : 3 : EP+0 : {ep.lower()}\r\n")
    z.writestr("sesi", "3:.text!-1|.data!-1|.x!-1:9\r\n")
key = b"\0" + hashlib.md5(b"KvSw-26").hexdigest().upper()[:31].encode()
data = bytes(b ^ key[i % 32] for i, b in enumerate(buf.getvalue()))
open(out, "wb").write(data)
PY
check "other producer: byte pattern" "Trojan.Win32.Gen.bot!ep-43" "$(name_of "$work/pydb" 0x102FF "$work/pe/stage.exe")"
check "other producer: archive kept" yes "$([[ -e "$work/pydb/dbaddon.kvb" ]] && echo yes || echo no)"

# Archives and PDFs made by other tools: Python's zipfile and Debian's gcab.
mkdir -p "$work/arch"
cp "$work/files/sub/eicar.com" "$work/arch/e.com"
python3 - "$work/arch" <<'PY'
import sys, zipfile
d = sys.argv[1]
with zipfile.ZipFile(d + "/a.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("docs/", "")
    z.writestr("docs/readme.txt", "hello")
    z.write(d + "/e.com", "docs/e.com")
open(d + "/x.pdf", "w").write("%PDF-1.4\n1 0 obj << /Type /Action /JS (" + "7" * 80 + ") >>\nendobj\n")
# The usual shape of a JavaScript action: /S names the kind, /JS holds it.
open(d + "/action.pdf", "w").write("%PDF-1.4\n1 0 obj << /Type /Action /S /JavaScript /JS (" + "7" * 80 + ") >>\nendobj\n")
PY
rm "$work/arch/e.com"
check "zip member" "Risk.U.EICAR-Test-File.bot" "$(name_of "$work/db" 0x182FF "$work/arch/a.zip")"
check "zip without archives" "" "$(name_of "$work/db" 0x102FF "$work/arch/a.zip")"
check "pdf script" "PDF.Exploit.JS" "$(name_of "$work/db" 0x102FF "$work/arch/x.pdf")"
check "pdf JavaScript action" "PDF.Exploit.JS" "$(name_of "$work/db" 0x102FF "$work/arch/action.pdf")"
# gcab is installed by scripts/setup.sh; its absence is a failure, not a skip.
check "gcab installed" yes "$(command -v gcab >/dev/null && echo yes || echo no)"
(cd "$work/files/sub" && gcab -c -z "$work/arch/b.cab" eicar.com)
check "cab member" "Risk.U.EICAR-Test-File.bot" "$(name_of "$work/db" 0x182FF "$work/arch/b.cab")"

# An offline Windows installation: what kvscan makes of it, and scans by
# its Windows paths.
"$WINVOL" "$work/win"; check "windows volume built" 0 $?
out=$("$KVSCAN" --system "$work/win" system); rc=$?
check "system: exit" 0 "$rc"
contains "system: what it is" "System: offline Windows, Windows 10 Pro (build 19045)" "$out"
contains "system: first profile named" "Current user: Ann (the first profile; --user picks another)" "$out"
contains "system: folders from the hives" "appdata  C:\Users\Ann\AppData\Roaming" "$out"
contains "system: --user" '"current_user":"Bob"' "$("$KVSCAN" --system "$work/win" --user BOB system --json)"
contains "system: hives and their state" "NTUSER.DAT of Bob  $work/win/Users/bob/NTUSER.DAT  ok" "$out"
contains "system: a missing hive said" "UsrClass.dat of Bob  -  missing" "$out"
check "system: JSON parses" ok "$("$KVSCAN" --system "$work/win" system --json | python3 -c 'import json,sys; json.load(sys.stdin); print("ok")')"
"$KVSCAN" --user Ann system >/dev/null 2>&1; check "--user without --system" 2 $?
err=$("$KVSCAN" --system "$work/files" system 2>&1); rc=$?
check "system: not Windows" 2 "$rc"
contains "system: not Windows said" "not a Windows installation" "$err"
mkdir -p "$work/win/Users/Ann/AppData/Roaming/Evil"
cp "$work/files/sub/eicar.com" "$work/win/Users/Ann/AppData/Roaming/Evil/run.com"
out=$("$KVSCAN" --system "$work/win" scan --db "$work/db" 'C:\USERS\ann\appdata\Roaming'); rc=$?
check "scan by Windows path: exit" 1 "$rc"
contains "scan by Windows path: found" "Roaming/Evil/run.com: Risk.U.EICAR-Test-File.bot FOUND" "$out"
mkdir -p "$work/plsrc/addon"
printf 'App\n1\nnow\n' > "$work/plsrc/addon/info"
printf '12000100|%%appdata%%\\Evil\\run.com\n12000300|HKCU\\Software\\Evil\n' > "$work/plsrc/addon/pl"
"$KVBTOOL" check "$work/plsrc" >/dev/null; check "kvbtool check pl" 0 $?
"$KVBTOOL" build "$work/plsrc" "$work/pldb" >/dev/null
cp "$work/db/dbmain.kvb" "$work/pldb/"
contains "place rules counted" '"places":{"main":0,"addon":2}' "$("$KVSCAN" --system "$work/win" db --db "$work/pldb")"

# A quick scan of the volume walks its user's profile (for executables:
# run.com is one) and its Windows folders.
out=$("$KVSCAN" --system "$work/win" quick --db "$work/db"); rc=$?
check "quick scan of the volume: exit" 1 "$rc"
contains "quick scan of the volume: found" "$work/win/Users/Ann/AppData/Roaming/Evil/run.com: Risk.U.EICAR-Test-File.bot FOUND" "$out"
contains "quick scan of the volume: kind" "Scan type: Quick" "$out"

finish

#!/usr/bin/env bash
# kvscan against a real HTTP server on 127.0.0.1. Updates from a folder that
# kvbtool publish wrote: a first update, up to date (one request per
# manifest), one archive changed, a language added, then every way a server
# or the network fails (a tampered file, a cut, stalled or trickling
# download, 404, a redirect loop, a 2 GiB Content-Length, manifests that are
# not JSON or have wrong types), databases it must refuse (no signatures,
# older, a name it does not load), three runs at once, a password in the
# address, and SIGKILL at random moments. After each, the installed
# database still loads and detects the EICAR file. Then the cloud lookup of
# a custom scan: what the server receives, and what it names.
#   kvscan_update_test.sh KVSCAN KVBTOOL DB_SOURCE_DIR SERVER_SCRIPT
set -uo pipefail
KVSCAN=$1 KVBTOOL=$2 DBSRC=$3 SERVER=$4
work=$(mktemp -d)
server_pid=
trap '[[ -n $server_pid ]] && kill $server_pid 2>/dev/null; rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
export KVSWEEPER_HOME=$work/home
DB=$work/home/Common/Database

mkdir -p "$work/srv"
python3 "$SERVER" "$work/srv" "$work/requests.log" > "$work/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
URL="http://127.0.0.1:$(head -1 "$work/port")"

printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-' 'ANTIVIRUS-TEST-FILE!$H+H*' > "$work/eicar.com"
# The add-on gains MD5 records of its own: large enough (about 640 KB) that a
# slow download takes seconds.
cp -r "$DBSRC" "$work/src"
records() { python3 -c "import os,sys
for _ in range(int(sys.argv[1])): print(os.urandom(16).hex().upper(), 1000, '0200000000000001')" "$1"; }
republish() { records "${1:-20000}" > "$work/src/addon/md5.txt"; "$KVBTOOL" publish "$work/src" "$work/srv" > "$work/publish.out"; }
healthy() {  # healthy NAME: the installed database loads and detects
  local out rc
  out=$("$KVSCAN" db 2>&1)
  contains "$1: main loaded" '"main":{"state":"loaded"' "$out"
  contains "$1: add-on loaded" '"addon":{"state":"loaded"' "$out"
  out=$("$KVSCAN" scan "$work/eicar.com" 2>&1); rc=$?
  check "$1: EICAR detected" 1 "$rc"
}
md5_of() { md5sum "$1" | cut -d' ' -f1; }

# --- A first update: the add-on differs from the bundled one.
republish
contains "publish: lists the add-on" "dbaddon.kvb $(stat -c %s "$work/srv/dbaddon.kvb") " "$(cat "$work/publish.out")"
contains "publish: unsigned said" "unsigned" "$(cat "$work/publish.out")"
out=$("$KVSCAN" update --server "$URL" 2>"$work/err"); rc=$?
check "first update: exit" 0 "$rc"
contains "first update: installed" "Installed dbaddon.kvb" "$out"
contains "first update: versions before" "Database before: main" "$out"
contains "first update: versions after" "Database after: main" "$out"
contains "first update: result" "Update: updated" "$out"
contains "first update: no key said" "built without an update key" "$out"
check "first update: the served add-on is installed" "$(md5_of "$work/srv/dbaddon.kvb")" "$(md5_of "$DB/dbaddon.kvb")"
check "first update: nothing left beside it" "" "$(ls "$DB" | grep -v '^db\(main\|addon\)\.kvb$')"
healthy "first update"

# --- Up to date: one request per manifest, nothing else.
: > "$work/requests.log"
out=$("$KVSCAN" update --server "$URL/" 2>&1); rc=$?
check "up to date: exit" 0 "$rc"
contains "up to date: said" "Update: up to date" "$out"
check "up to date: one request per manifest" "GET /app.info
GET /db.info" "$(cat "$work/requests.log")"
out=$("$KVSCAN" settings show 2>&1)
contains "up to date: LastChecked written" "LastChecked" "$out"
check "up to date: LastChecked not zero" no "$(grep -q '^LastChecked *0$' <<<"$out" && echo yes || echo no)"

# --- One archive changed: only it is fetched.
republish
: > "$work/requests.log"
out=$("$KVSCAN" update --server "$URL" --json 2>&1); rc=$?
check "one changed: exit" 0 "$rc"
check "one changed: only the add-on fetched" "GET /app.info
GET /db.info
GET /dbaddon.kvb" "$(cat "$work/requests.log")"
contains "one changed: JSON result" '{"result":"updated"}' "$out"
contains "one changed: JSON state" '{"state":"downloading"}' "$out"

# --- A language added.
mkdir -p "$work/src/lang"
printf '[Deutsch]\n1=Datei\n' > "$work/src/lang/Deutsch.lng"
republish
out=$("$KVSCAN" update --server "$URL" 2>&1); rc=$?
check "language: exit" 0 "$rc"
check "language: installed" "$(md5_of "$work/src/lang/Deutsch.lng")" \
  "$(md5_of "$work/home/Common/Languages/Deutsch.lng" 2>/dev/null)"

# --- Failures: the installed database stays as it was.
republish
before=$(md5_of "$DB/dbaddon.kvb")
fails() {  # fails NAME SERVER-URL EXPECTED-TEXT
  local out rc
  out=$("$KVSCAN" update --server "$2" 2>&1); rc=$?
  check "$1: exit" 1 "$rc"
  contains "$1: said" "$3" "$out"
  check "$1: installed add-on unchanged" "$before" "$(md5_of "$DB/dbaddon.kvb")"
  check "$1: no download left" "" "$(ls "$work/home/Temp")"
  healthy "$1"
}
cp "$work/srv/dbaddon.kvb" "$work/good.kvb"
printf 'X' | dd of="$work/srv/dbaddon.kvb" bs=1 seek=100 conv=notrunc status=none
fails "tampered file" "$URL" "its MD5 is"
cp "$work/good.kvb" "$work/srv/dbaddon.kvb"
fails "cut download" "$URL/truncate" "Try again later"
fails "2 GiB Content-Length" "$URL/lie" "Try again later"
fails "404" "$URL/404" "An error occured while connecting the server"
fails "redirect loop" "$URL/loop" "redirect"
fails "manifest not JSON" "$URL/badjson" "Incorrect response from $URL/badjson/"
fails "manifest with wrong types" "$URL/badtypes" "is not a whole number"

# A server that sends one byte every 0.9 s never stalls: the floor rate
# ends the download (here 1024 bytes/s over 2 s rather than 60 s).
out=$("$KVSCAN" update --server "$URL/trickle" --min-rate 1024:2 2>&1); rc=$?
check "trickling server: exit" 1 "$rc"
contains "trickling server: said" "the server sent too slowly (fewer than 1024 bytes/s over 2 s)" "$out"
check "trickling server: installed add-on unchanged" "$before" "$(md5_of "$DB/dbaddon.kvb")"
check "trickling server: no download left" "" "$(ls "$work/home/Temp")"
healthy "trickling server"
out=$("$KVSCAN" scan --min-rate 1:1 "$work/eicar.com" 2>&1); rc=$?
check "--min-rate goes with update only" 2 "$rc"

# A password in the update address is never shown.
AUTH_URL="http://kelvo:s3cret@${URL#http://}/404"
out=$("$KVSCAN" update --server "$AUTH_URL" 2>&1; "$KVSCAN" update --server "$AUTH_URL" --json 2>&1); rc=$?
check "password in the address: not shown" no "$(grep -q s3cret <<<"$out" && echo yes || echo no)"
contains "password in the address: masked" "kelvo:***@127.0.0.1" "$out"
"$KVSCAN" settings set UpdateUrl "$AUTH_URL" > /dev/null
out=$("$KVSCAN" settings show 2>&1)
check "password in the address: not in the settings shown" no "$(grep -q s3cret <<<"$out" && echo yes || echo no)"
"$KVSCAN" settings set UpdateUrl "$URL" > /dev/null

# --- Databases that must not replace the installed ones, which keep
# working. One with no signatures (the installed one has some):
out=$("$KVSCAN" update --server "$URL" 2>&1); rc=$?
check "before the database cases: up to date" 0 "$rc"
installed_main=$(md5_of "$DB/dbmain.kvb") installed_addon=$(md5_of "$DB/dbaddon.kvb")
kept() {  # kept NAME: both installed archives as they were, and working
  check "$1: main unchanged" "$installed_main" "$(md5_of "$DB/dbmain.kvb")"
  check "$1: add-on unchanged" "$installed_addon" "$(md5_of "$DB/dbaddon.kvb")"
  check "$1: nothing left beside them" "" "$(ls "$DB" | grep -v '^db\(main\|addon\)\.kvb$')"
  healthy "$1"
}
rm -rf "$work/src-other"; cp -r "$work/src" "$work/src-other"
rm -f "$work/src-other/main/md5.txt" "$work/src-other/addon/md5.txt"
"$KVBTOOL" publish "$work/src-other" "$work/srv" > /dev/null
out=$("$KVSCAN" update --server "$URL" 2>&1); rc=$?
check "no signatures: exit" 1 "$rc"
contains "no signatures: said" "dbmain.kvb was refused: it holds no signatures" "$out"
contains "no signatures: failed" "Update: failed" "$out"
kept "no signatures"
# An older one (its version), refused before it is downloaded; then a
# deliberate roll-back.
rm -rf "$work/src-other"; cp -r "$work/src" "$work/src-other"
for part in main addon; do
  printf 'Kelvo Sweeper\n0.9.0\n2026-12-20 00:00\n' > "$work/src-other/$part/info"
done
"$KVBTOOL" publish "$work/src-other" "$work/srv" > /dev/null
: > "$work/requests.log"
out=$("$KVSCAN" update --server "$URL" 2>&1); rc=$?
check "older: exit" 1 "$rc"
contains "older: said" "dbmain.kvb was refused: it is older (version 0.9.0 of 2026-12-20 00:00) than the installed one (version 1.0.0 of 2026-12-13 00:00)" "$out"
check "older: not downloaded" 0 "$(grep -c 'GET /db\(main\|addon\)\.kvb' "$work/requests.log")"
kept "older"
out=$("$KVSCAN" update --server "$URL" --allow-downgrade 2>&1); rc=$?
check "roll-back: exit" 0 "$rc"
contains "roll-back: updated" "Update: updated" "$out"
contains "roll-back: the older version loaded" "Database after: main 0.9.0 (2026-12-20 00:00)" "$out"
check "roll-back: the served main installed" "$(md5_of "$work/srv/dbmain.kvb")" "$(md5_of "$DB/dbmain.kvb")"
healthy "roll-back"
# A database name the program does not load is not installed; a run that
# installs nothing says so.
republish
out=$("$KVSCAN" update --server "$URL" 2>&1); rc=$?
check "back to the current version: exit" 0 "$rc"
printf 'not a database' > "$work/srv/junk.kvb"
python3 - "$work/srv/db.info" <<'PY'
import hashlib, json, sys
entries = json.load(open(sys.argv[1]))
data = b"not a database"
entries.append({"file": "junk.kvb", "size": len(data), "hash": hashlib.md5(data).hexdigest()})
json.dump(entries, open(sys.argv[1], "w"))
PY
out=$("$KVSCAN" update --server "$URL" 2>&1); rc=$?
check "foreign name: exit" 0 "$rc"
contains "foreign name: said" "Not installed: junk.kvb is not a database this program loads" "$out"
contains "foreign name: nothing installed" "Update: nothing installed" "$out"
check "foreign name: not in the database folder" no "$([[ -e $DB/junk.kvb ]] && echo yes || echo no)"
rm -f "$work/srv/junk.kvb"

# --- Three updates at once: one installs, the others wait for it and find
# the database up to date; nothing collides.
republish
pids=()
for i in 1 2 3; do
  "$KVSCAN" update --server "$URL/slow" > "$work/together$i.out" 2>&1 &
  pids+=($!)
done
rcs=
for pid in "${pids[@]}"; do wait "$pid"; rcs+="$? "; done
check "three at once: every run ends well" "0 0 0 " "$rcs"
check "three at once: one installs" 1 "$(cat "$work"/together*.out | grep -c '^Update: updated$')"
check "three at once: the others find it done" 2 "$(cat "$work"/together*.out | grep -c '^Update: up to date$')"
check "three at once: the served add-on is installed" "$(md5_of "$work/srv/dbaddon.kvb")" "$(md5_of "$DB/dbaddon.kvb")"
check "three at once: nothing left beside it" "" "$(ls "$DB" | grep -v '^db\(main\|addon\)\.kvb$')"
healthy "three at once"
before=$(md5_of "$DB/dbaddon.kvb")

# A stalled server and Ctrl-C: the run stops at once (exit 130).
"$KVSCAN" update --server "$URL/stall" > "$work/stall.out" 2>&1 &
pid=$!
# Ctrl-C once the run is under way (on a busy machine the start alone can
# take longer than any fixed wait).
for _ in $(seq 300); do grep -q '^Checking ' "$work/stall.out" 2>/dev/null && break; sleep 0.1; done
sleep 0.2
start=$(date +%s%N)
kill -INT $pid
wait $pid; rc=$?
stopped_ms=$(( ($(date +%s%N) - start) / 1000000 ))
check "stalled server: stopped by Ctrl-C" 130 "$rc"
echo "stalled server: stopped ${stopped_ms} ms after Ctrl-C"
check "stalled server: installed add-on unchanged" "$before" "$(md5_of "$DB/dbaddon.kvb")"
healthy "stalled server"

# --- SIGKILL at random moments of slow updates: never an unloadable database.
killed=0
for run in $(seq 10); do
  republish
  "$KVSCAN" update --server "$URL/slow" > /dev/null 2>&1 &
  pid=$!
  # Anywhere in the run: the download takes about 3 s, the installation follows.
  sleep "$(( RANDOM % 4 )).$(( RANDOM % 10 ))$(( RANDOM % 10 ))"
  kill -9 $pid 2>/dev/null && killed=$((killed + 1))
  wait $pid 2>/dev/null
  healthy "killed run $run"
done
echo "killed $killed of 10 runs before they ended"
out=$("$KVSCAN" update --server "$URL" 2>&1); rc=$?
check "after the kills: an update completes" 0 "$rc"
check "after the kills: the served add-on is installed" "$(md5_of "$work/srv/dbaddon.kvb")" "$(md5_of "$DB/dbaddon.kvb")"

# --- Through a proxy: the settings' one, else the environment's. A second
# server plays the proxy (it serves the absolute-form requests from its
# folder); the update address does not even resolve.
mkdir -p "$work/proxy"
cp "$work/srv/"* "$work/proxy/"
python3 "$SERVER" "$work/proxy" "$work/proxy.log" > "$work/proxy.port" &
proxy_pid=$!
for _ in $(seq 100); do [[ -s $work/proxy.port ]] && break; sleep 0.05; done
PROXY_PORT=$(head -1 "$work/proxy.port")
"$KVSCAN" settings set UseProxyServer True > /dev/null
"$KVSCAN" settings set ProxyServer 127.0.0.1 > /dev/null
"$KVSCAN" settings set ProxyPort "$PROXY_PORT" > /dev/null
out=$("$KVSCAN" update --server "http://updates.invalid/" 2>&1); rc=$?
check "settings' proxy: exit" 0 "$rc"
contains "settings' proxy: asked for the manifests" "GET http://updates.invalid/db.info" "$(cat "$work/proxy.log" 2>/dev/null)"
"$KVSCAN" settings set UseProxyServer False > /dev/null
: > "$work/proxy.log"
out=$(http_proxy="http://127.0.0.1:$PROXY_PORT" "$KVSCAN" update --server "http://updates.invalid/" 2>&1); rc=$?
check "environment's proxy: exit" 0 "$rc"
contains "environment's proxy: asked for the manifests" "GET http://updates.invalid/db.info" "$(cat "$work/proxy.log")"
out=$(http_proxy="http://127.0.0.1:$PROXY_PORT" no_proxy=updates.invalid "$KVSCAN" update --server "http://updates.invalid/" 2>&1); rc=$?
check "no_proxy: the address is asked directly (and does not resolve)" 1 "$rc"
kill $proxy_pid 2>/dev/null

# --- The cloud lookup of a custom scan.
mkdir -p "$work/cloud"
for i in $(seq 12); do printf 'cloud file %s\n' "$i" > "$work/cloud/c$i.txt"; done
key() { printf '%s:%s' "$(md5_of "$1")" "$(stat -c %s "$1")"; }
key "$work/cloud/c5.txt" > "$work/srv/cloud-keys"
rm -f "$work/requests.log.posts"
out=$("$KVSCAN" scan --cloud --server "$URL" "$work/cloud" "$work/eicar.com" 2>&1); rc=$?
check "cloud: exit" 1 "$rc"
contains "cloud: the service's finding" "$work/cloud/c5.txt: Malware.U.Gen.cld FOUND" "$out"
contains "cloud: the local finding" "eicar.com: Risk.U.EICAR-Test-File.bot FOUND" "$out"
bodies=$(python3 -c 'import json,sys
for l in open(sys.argv[1]): print(json.loads(l)["path"], json.loads(l)["type"], json.loads(l)["body"])' "$work/requests.log.posts")
check "cloud: two batches (10, then the flush's 2)" "2" "$(wc -l <<<"$bodies")"
check "cloud: address and type" "/bind/db/ application/x-www-form-urlencoded" "$(head -1 <<<"$bodies" | cut -d' ' -f1-2)"
sent=$(cut -d' ' -f3 <<<"$bodies" | tr '&' '\n' | sort)
expected=$(for f in "$work"/cloud/*.txt; do printf 'keys[]=%s\n' "$(key "$f")"; done | sort)
check "cloud: every undetected file's key, exactly once, the detected one not" "$expected" "$sent"
rm -f "$work/requests.log.posts"
out=$("$KVSCAN" scan "$work/cloud" 2>&1); rc=$?
check "cloud off by default: exit" 0 "$rc"
check "cloud off by default: nothing sent" no "$([[ -e $work/requests.log.posts ]] && echo yes || echo no)"

# --- Error reports: only with --allow-reports (and the setting, on by
# default), to the update address of the settings.
"$KVSCAN" settings set UpdateUrl "$URL" > /dev/null
"$KVSCAN" scan --cloud --server "$URL/404" "$work/cloud" > /dev/null 2>&1
check "reports: none without --allow-reports" no "$(grep -qs error.php "$work/requests.log.posts" && echo yes || echo no)"
"$KVSCAN" --allow-reports scan --cloud --server "$URL/404" "$work/cloud" > /dev/null 2>&1
report=$(grep error.php "$work/requests.log.posts")
contains "reports: posted below the update address" '"path": "/bind/error.php?p=1&v=' "$report"
contains "reports: as JSON" '"type": "application/json"' "$report"
contains "reports: the cloud lookup's error" 'PM ErrorMessage:httpError:0:404:no lookup here' "$report"
# Usage statistics after an update check: the UID (kept in init.dat) and the
# settings; the machine's description when the server does not know the UID.
rm -f "$work/requests.log.posts"
"$KVSCAN" --allow-reports update > /dev/null 2>&1
stats=$(python3 -c 'import json,sys
posts = [json.loads(l) for l in open(sys.argv[1])]
s = [p for p in posts if p["path"].startswith("/stats/")]
i = [p for p in posts if p["path"] == "/sysinfo/"]
assert len(s) == 1 and len(i) == 1, posts
assert "?v=" in s[0]["path"] and "&p=1&a=64&os=" in s[0]["path"], s
d, m = json.loads(s[0]["body"]), json.loads(i[0]["body"])
assert d["uid"] == m["uid"] and len(d["uid"]) == 36 and d["uid"] == d["uid"].lower(), (d, m)
assert d["settings"]["ignore_list"] == "0" and d["settings"]["use_proxy"] == "0", d
assert set(m) == {"uid", "os", "arch", "locale", "country", "location", "memory"}, m
assert int(m["memory"]) > 0, m
print(d["uid"])' "$work/requests.log.posts" 2>&1)
check "statistics: a UID, the settings and the machine" 36 "${#stats}"
check "statistics: the UID kept" yes "$([[ -s $work/home/User/init.dat ]] && echo yes || echo no)"
touch "$work/srv/stats-known"
rm -f "$work/requests.log.posts"
"$KVSCAN" --allow-reports update > /dev/null 2>&1
again=$(python3 -c 'import json,sys
posts = [json.loads(l) for l in open(sys.argv[1])]
print(json.loads([p for p in posts if p["path"].startswith("/stats/")][0]["body"])["uid"], len([p for p in posts if p["path"] == "/sysinfo/"]))' "$work/requests.log.posts")
check "statistics: the same UID again, no description for a known one" "$stats 0" "$again"
# A new installation (no main database before the update) is announced once.
mkdir -p "$work/fresh"
: > "$work/requests.log"
"$KVSCAN" --allow-reports update --db "$work/fresh" > /dev/null 2>&1
check "new installation: announced" 1 "$(grep -c '^GET /bind/install.php?v=.*&p=1&a=64&os=' "$work/requests.log")"
: > "$work/requests.log"
"$KVSCAN" --allow-reports update --db "$work/fresh" > /dev/null 2>&1
check "new installation: only once" 0 "$(grep -c 'install.php' "$work/requests.log")"

# The scan's JSON report, after the scan.
rm -f "$work/requests.log.posts"
"$KVSCAN" --allow-reports scan "$work/eicar.com" > /dev/null 2>&1
scanlog=$(python3 -c 'import json,sys
for l in open(sys.argv[1]):
    r = json.loads(l)
    if r["path"] == "/scanlog": print(r["type"]); print(r["body"])' "$work/requests.log.posts")
check "scan report: posted as a form" "application/x-www-form-urlencoded" "$(head -1 <<<"$scanlog")"
report_check=$(python3 -c 'import hashlib, json, sys
body = sys.stdin.read().split("\n", 1)[1].strip()
assert body.startswith("data=") and "&code=&ver=" in body, body
data = json.loads(body[5:body.index("&code=")])
t = data[0]
assert len(data) == 1, data
assert t["_id"] == hashlib.md5((t["pack_id"] + "0").encode()).hexdigest().upper(), t
assert t["path"].endswith("eicar.com") and t["virus_name"] == "Risk.U.EICAR-Test-File.bot", t
assert t["object_type"] == "TThreatFileItem" and t["scankind"] == "Custom" and t["app"] == "kvsw", t
assert t["regpath"] == "" and isinstance(t["file"], dict) and t["file"], t
print("ok")' <<<"$scanlog" 2>&1)
check "scan report: one object for the threat, with its identifiers and file record" ok "$report_check"
rm -f "$work/requests.log.posts"
"$KVSCAN" settings set ReportStatistics False > /dev/null
"$KVSCAN" --allow-reports scan --cloud --server "$URL/404" "$work/cloud" "$work/eicar.com" > /dev/null 2>&1
"$KVSCAN" --allow-reports update > /dev/null 2>&1
check "reports: none when the settings say no" no "$(grep -qs 'error.php\|scanlog\|stats' "$work/requests.log.posts" && echo yes || echo no)"

finish

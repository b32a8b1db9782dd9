#!/usr/bin/env bash
# kvscan.exe's update under Wine against a real HTTP server on 127.0.0.1
# (curl with Schannel, over Wine's sockets): a first update from a folder
# kvbtool.exe published, then up to date, then a changed archive; a tampered
# file is refused and the installed database still detects.
#   kvscan_update_test.sh WITH_WINE KVSCAN_EXE KVBTOOL_EXE DB_SOURCE_DIR SERVER_SCRIPT
set -uo pipefail
WINE=$1 KVSCAN_EXE=$2 KVBTOOL_EXE=$3 DBSRC=$4 SERVER=$5
work=$(mktemp -d)
server_pid=
trap '[[ -n $server_pid ]] && kill $server_pid 2>/dev/null; rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/../integration/checks.sh"
cd "$work"
kvscan() { "$WINE" "$KVSCAN_EXE" --home "$work/home" "$@"; }

mkdir -p srv
python3 "$SERVER" srv requests.log > port &
server_pid=$!
for _ in $(seq 100); do [[ -s port ]] && break; sleep 0.05; done
URL="http://127.0.0.1:$(head -1 port)"
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-' 'ANTIVIRUS-TEST-FILE!$H+H*' > eicar.com
cp -r "$DBSRC" src
# The published add-on differs from the bundled one the home starts with.
echo "00112233445566778899AABBCCDDEEF0 1000 0200000000000001" >> src/addon/md5.txt
"$WINE" "$KVBTOOL_EXE" publish src srv > /dev/null; check "kvbtool.exe publish" 0 $?

out=$(kvscan update --server "$URL/" 2>&1); rc=$?
check "first update: exit" 0 "$rc"
contains "first update: the add-on fetched" "dbaddon.kvb" "$out"
check "first update: the same file as published" "$(md5sum < srv/dbaddon.kvb)" "$(md5sum < home/Common/Database/dbaddon.kvb)"
out=$(kvscan update --server "$URL/" 2>&1); rc=$?
check "second update: exit" 0 "$rc"
contains "second update: up to date" "up to date" "$out"

# One more record in the add-on: only it is fetched.
echo "00112233445566778899AABBCCDDEEFF 1000 0200000000000001" >> src/addon/md5.txt
"$WINE" "$KVBTOOL_EXE" publish src srv > /dev/null
out=$(kvscan update --server "$URL/" 2>&1); rc=$?
check "changed add-on: exit" 0 "$rc"
contains "changed add-on: fetched" "dbaddon.kvb" "$out"
check "changed add-on: the same file as published" "$(md5sum < srv/dbaddon.kvb)" "$(md5sum < home/Common/Database/dbaddon.kvb)"

# A file that is not what the manifest says is refused; nothing is replaced.
before=$(md5sum < home/Common/Database/dbaddon.kvb)
echo "00112233445566778899AABBCCDDEE00 1000 0200000000000001" >> src/addon/md5.txt
"$WINE" "$KVBTOOL_EXE" publish src srv > /dev/null
printf 'tampered' >> srv/dbaddon.kvb
out=$(kvscan update --server "$URL/" 2>&1); rc=$?
check "tampered: refused" 1 "$rc"
contains "tampered: said why" "kvscan: update failed: $URL/dbaddon.kvb" "$out"
check "tampered: the installed add-on kept" "$before" "$(md5sum < home/Common/Database/dbaddon.kvb)"
out=$(kvscan scan eicar.com 2>&1); rc=$?
check "tampered: the database still detects" 1 "$rc"
check "requests went to the server" yes "$(grep -q 'db.info' requests.log && echo yes || echo no)"
finish

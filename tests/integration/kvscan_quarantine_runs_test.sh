#!/usr/bin/env bash
# kvscan quarantine from two runs at once and with hostile records: two
# "restore --all" at the same time put every file back once (no copies
# beside), and a record whose path is relative is listed as damaged, never
# restored (no folder made below the current one) and can be deleted.
#   kvscan_quarantine_runs_test.sh KVSCAN DB_DIR
set -uo pipefail
kvscan=$1 db=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home
quarantine=$home/User/Quarantine
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
mkdir -p "$work/files"
for i in $(seq 0 12); do printf '%s' "$eicar" >"$work/files/f$i.com"; done
cd "$work"
"$kvscan" --home "$home" scan --db "$db" --clean files >/dev/null
check "13 cleaned: exit" 0 $?
check "13 records" 13 "$(ls "$quarantine" | grep -c '\.data$')"

# ---- two restores at once ----
"$kvscan" --home "$home" quarantine restore --all >"$work/one.out" 2>"$work/one.err" &
one=$!
"$kvscan" --home "$home" quarantine restore --all >"$work/two.out" 2>"$work/two.err" &
two=$!
wait $one; wait $two
check "every file back once" 13 "$(ls files | wc -l)"
check "no copy beside" 0 "$(ls files | grep -c 'restored')"
check "each restored by one run" 13 "$(cat "$work/one.out" "$work/two.out" | grep -c '^Restored: ')"
check "no record left" 0 "$(ls "$quarantine" | grep -c '\.data$')"
check "the same bytes" "$(printf '%s' "$eicar" | md5sum)" "$(md5sum <files/f7.com)"

# ---- a record with a relative path ----
"$kvscan" --home "$home" scan --db "$db" --clean files/f0.com >/dev/null
guid=$(ls "$quarantine" | sed -n 's/\.data$//p')
python3 - "$quarantine/$guid.data" <<'PY'
import struct, sys
path = sys.argv[1]
data = open(path, 'rb').read()
at = 16 + 1 + 8
count = struct.unpack_from('<i', data, at)[0]
value = '../../esc/passwd'.encode('utf-16-le')
open(path, 'wb').write(data[:at] + struct.pack('<i', len(value)) + value + data[at + 4 + count:])
PY
mkdir -p "$work/a/b"
listing=$(cd "$work/a/b" && "$kvscan" --home "$home" quarantine list)
contains "listed as damaged" "damaged: its path is not absolute" "$listing"
(cd "$work/a/b" && "$kvscan" --home "$home" quarantine restore --all >/dev/null 2>&1)
check "restore --all: the damaged record is an error" 2 $?
(cd "$work/a/b" && "$kvscan" --home "$home" quarantine restore "$guid" >/dev/null 2>&1)
check "restore: refused" 2 $?
check "no folder made above the current one" no "$([[ -e $work/esc || -e $work/a/esc ]] && echo yes || echo no)"
"$kvscan" --home "$home" quarantine delete "$guid" >/dev/null
check "deleted" 0 "$(ls "$quarantine" | wc -l)"
finish

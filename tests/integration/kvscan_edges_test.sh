#!/usr/bin/env bash
# kvscan at its edges, as a hostile or careless user meets it: names that are
# not UTF-8, trees deeper than PATH_MAX, archive headers that lie, databases
# that cannot be read, files that fail to read, interrupted scans, output
# that cannot be written. Nothing may hide, nothing valid may be lost, and no
# failure may end in "clean" with exit 0.
#   kvscan_edges_test.sh KVSCAN KVBTOOL BUNDLED_DB_DIR
set -uo pipefail
KVSCAN=$1 KVBTOOL=$2 BUNDLED=$3
work=$(mktemp -d)
chmod 755 "$work"
trap 'chmod -R u+rwX "$work" 2>/dev/null; rm -rf "$work"' EXIT

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
# The program's folders live in the test's own folder, never the user's.
export KVSWEEPER_HOME=$work/home
exists() { [[ -e "$1" || -p "$1" ]] && echo yes || echo no; }

eicar() { printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-' 'ANTIVIRUS-TEST-FILE!$H+H*'; }
NAME="Risk.U.EICAR-Test-File.bot"
db=$work/db
mkdir -p "$db"
cp "$BUNDLED"/*.kvb "$db/"
chmod -R a+rX "$db"

# An unprivileged user, for what root may always read. Skipped (and said so)
# where the binaries cannot run as one.
as_nobody=()
if command -v setpriv >/dev/null &&
   setpriv --reuid=65534 --regid=65534 --clear-groups "$KVSCAN" --version >/dev/null 2>&1; then
  as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
else
  echo "note: cannot run kvscan as an unprivileged user here; permission cases skipped"
fi

# --- Names that are not UTF-8 hide nothing, and come back exact from JSON.
t=$work/names
mkdir -p "$t/$(printf 'dir\xfe')"
eicar > "$t/$(printf 'bad\xff.com')"
eicar > "$t/$(printf 'dir\xfe')/x.com"
eicar > "$t/$(printf 'new\nline\e[31m.com')"
out=$("$KVSCAN" scan --db "$db" "$t"); rc=$?
check "names: found exit" 1 "$rc"
check "names: every file found" 3 "$(grep -c " FOUND$" <<<"$out")"
contains "names: invalid byte escaped" "$t/bad\\xFF.com: $NAME FOUND" "$out"
contains "names: folder with invalid byte" "$t/dir\\xFE/x.com: $NAME FOUND" "$out"
contains "names: line break and escape sequence escaped" "$t/new\\nline\\x1B[31m.com: $NAME FOUND" "$out"
check "names: no raw escape byte reaches the terminal" 0 "$(printf '%s' "$out" | tr -cd '\033' | wc -c)"
json=$("$KVSCAN" scan --db "$db" --json "$t")
check "names: JSON paths name existing files" "3 3" "$(python3 -c '
import json, os, sys
paths = [json.loads(l)["path"] for l in sys.stdin if "\"path\"" in l]
raw = [p.encode("utf-8", "surrogateescape") for p in paths]
print(len(raw), sum(os.path.isfile(r) for r in raw))' <<<"$json")"
contains "names: JSON surrogate escape" 'bad\udcff.com' "$json"

# --- A tree deeper than PATH_MAX: 30 levels of 200-character names.
python3 - "$work/deep" <<'PY'
import os, sys
eicar = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-" + b"ANTIVIRUS-TEST-FILE!$H+H*"
os.mkdir(sys.argv[1])
fd = os.open(sys.argv[1], os.O_RDONLY)
for i in range(30):
    os.mkdir("d" * 200, dir_fd=fd)
    nfd = os.open("d" * 200, os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = nfd
    f = os.open("e%d.com" % i, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(f, eicar)
    os.close(f)
PY
for threads in 1 3; do
  out=$("$KVSCAN" scan --db "$db" --threads "$threads" --json "$work/deep"); rc=$?
  check "deep tree ($threads threads): exit" 1 "$rc"
  check "deep tree ($threads threads): all 30 found" 30 "$(grep -c "\"infected\":true" <<<"$out")"
  contains "deep tree ($threads threads): summary" '{"summary":{"files":30,"threats":30,"errors":0,' "$(tail -1 <<<"$out")"
done

# --- ZIP members whose headers claim 2 GiB: what they hold decides.
python3 - "$work/zips" <<'PY'
import os, struct, sys, zipfile
eicar = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-" + b"ANTIVIRUS-TEST-FILE!$H+H*"
os.mkdir(sys.argv[1])
for method, name in ((zipfile.ZIP_STORED, "stored"), (zipfile.ZIP_DEFLATED, "deflated")):
    path = os.path.join(sys.argv[1], name + ".zip")
    with zipfile.ZipFile(path, "w", method) as z:
        z.writestr("e.com", eicar)
    b = bytearray(open(path, "rb").read())
    struct.pack_into("<I", b, 22, 0x7FFFFFF0)                  # local header: size
    struct.pack_into("<I", b, b.find(b"PK\x01\x02") + 24, 0x7FFFFFF0)  # central directory
    open(path, "wb").write(b)
PY
for kind in stored deflated; do
  out=$("$KVSCAN" scan --db "$db" --json --options 0x182FF "$work/zips/$kind.zip"); rc=$?
  check "lying size ($kind): exit" 1 "$rc"
  contains "lying size ($kind): found" "\"infected\":true,\"name\":\"$NAME\"" "$out"
done

# --- Databases that cannot be used: said, and never "clean".
mkdir -p "$work/emptydb" "$work/clean"
echo clean > "$work/clean/a.txt"
err=$("$KVSCAN" scan --db "$work/emptydb" "$work/clean" 2>&1 >/dev/null); rc=$?
check "empty database folder: exit" 2 "$rc"
contains "empty database folder: said" "no usable signature database" "$err"
contains "empty database folder: names the archive" "dbmain.kvb: missing" "$err"
mkdir -p "$work/baddb"
echo garbage | tee "$work/baddb/dbmain.kvb" > "$work/baddb/dbaddon.kvb"
err=$("$KVSCAN" scan --db "$work/baddb" "$work/clean" 2>&1 >/dev/null); rc=$?
check "damaged database: exit" 2 "$rc"
contains "damaged database: says deleted" "dbaddon.kvb: damaged, deleted" "$err"

# An archive that is there but cannot be read is kept: a FIFO must not hang
# the load, a folder or a file without permission is not "bad content".
mkdir -p "$work/fifodb"
cp "$db/dbaddon.kvb" "$work/fifodb/"
mkfifo "$work/fifodb/dbmain.kvb"
out=$(timeout 20 "$KVSCAN" db --db "$work/fifodb" 2>&1); rc=$?
check "FIFO archive: no hang, main has signatures" 2 "$rc"
contains "FIFO archive: state" '"main":{"state":"unreadable"' "$out"
check "FIFO archive: kept" yes "$(exists "$work/fifodb/dbmain.kvb")"
timeout 20 "$KVBTOOL" list "$work/fifodb/dbmain.kvb" >/dev/null 2>&1; rc=$?
check "kvbtool list FIFO: refused, no hang" 2 "$rc"
mkdir -p "$work/dirdb/dbmain.kvb"
cp "$db/dbaddon.kvb" "$work/dirdb/"
"$KVSCAN" db --db "$work/dirdb" >/dev/null 2>&1
check "folder in the archive's place: kept" yes "$(exists "$work/dirdb/dbmain.kvb")"
if (( ${#as_nobody[@]} )); then
  mkdir -p "$work/privdb"
  cp "$db"/*.kvb "$work/privdb/"
  chmod 755 "$work/privdb"
  chmod 000 "$work/privdb/dbmain.kvb" "$work/privdb/dbaddon.kvb"
  err=$("${as_nobody[@]}" "$KVSCAN" scan --db "$work/privdb" "$work/clean" 2>&1 >/dev/null); rc=$?
  check "unreadable archives: exit" 2 "$rc"
  contains "unreadable archives: said" "dbmain.kvb: could not be read, kept: " "$err"
  check "unreadable archives: both kept" "yes yes" \
    "$(exists "$work/privdb/dbmain.kvb") $(exists "$work/privdb/dbaddon.kvb")"
fi

# --- Failures end in exit 2, named, counted; a detection still wins (1).
err=$("$KVSCAN" scan --db "$db" "$work/clean" "$work/missing" 2>&1 >/dev/null); rc=$?
check "missing path: exit" 2 "$rc"
contains "missing path: named" "$work/missing: No such file or directory" "$err"
out=$("$KVSCAN" scan --db "$db" --json "$work/missing" "$work/zips/deflated.zip" --options 0x182FF); rc=$?
check "missing path with a detection: exit" 1 "$rc"
contains "missing path in JSON" "{\"path\":\"$work/missing\",\"error\":\"No such file or directory\"}" "$out"
# The lying archive is damaged as well: checked in part, found, and counted.
contains "errors counted" '{"summary":{"files":1,"threats":1,"errors":2,' "$(tail -1 <<<"$out")"
"$KVSCAN" scan --db "$db" "$work/names" > /dev/full 2>"$work/full.err"; rc=$?
check "output to a full device: exit" 2 "$rc"
contains "output to a full device: said" "cannot write the output" "$(cat "$work/full.err")"
err=$("$KVSCAN" info /proc/self/mem 2>&1 >/dev/null); rc=$?
check "info on a file whose read fails: exit" 2 "$rc"
contains "info on a file whose read fails: said" "/proc/self/mem: Input/output error" "$err"
if (( ${#as_nobody[@]} )); then
  mkdir -p "$work/perm/locked" "$work/perm/open"
  eicar > "$work/perm/locked/e.com"
  eicar > "$work/perm/secret.com"
  echo clean > "$work/perm/open/a.txt"
  chmod 755 "$work/perm" "$work/perm/open"
  chmod 000 "$work/perm/locked" "$work/perm/secret.com"
  out=$("${as_nobody[@]}" "$KVSCAN" scan --db "$db" --json "$work/perm" 2>/dev/null); rc=$?
  check "unreadable file and folder: exit" 2 "$rc"
  contains "unreadable folder named" "{\"path\":\"$work/perm/locked\",\"error\":\"Permission denied\"}" "$out"
  contains "unreadable file named" "\"path\":\"$work/perm/secret.com\",\"result\":64" "$out"
  contains "unreadable file reason" '"error":"Permission denied"}' "$out"
  err=$("${as_nobody[@]}" "$KVSCAN" info "$work/perm/secret.com" 2>&1 >/dev/null); rc=$?
  check "info on an unreadable file: exit" 2 "$rc"
  contains "info on an unreadable file: said" "Permission denied" "$err"
fi

# --- Ctrl-C: whole lines only, a summary with the state "aborted", exit 130.
mkdir -p "$work/many"
python3 - "$work/many" <<'PY'
import os, sys
first = os.path.join(sys.argv[1], "f0.com")
open(first, "wb").write(b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-" + b"ANTIVIRUS-TEST-FILE!$H+H*")
for i in range(1, 30000):
    os.link(first, os.path.join(sys.argv[1], "f%d.com" % i))
PY
interrupt() {  # interrupt OUTFILE SIGNALS...: stops kvscan once it has written, signals it, resumes it
  local outfile=$1; shift
  "$KVSCAN" scan --db "$db" --json "$work/many" > "$outfile" 2>/dev/null &
  local pid=$! i
  for ((i = 0; i < 2000; i++)); do [[ -s "$outfile" ]] && break; sleep 0.01; done
  kill -STOP "$pid"
  for s in "$@"; do kill "-$s" "$pid"; done
  kill -CONT "$pid"
  wait "$pid"
}
interrupt "$work/int.json" INT; rc=$?
check "Ctrl-C: exit" 130 "$rc"
contains "Ctrl-C: aborted summary" '"state":"aborted"}}' "$(tail -1 "$work/int.json")"
check "Ctrl-C: every line is whole JSON" ok "$(python3 -c '
import json, sys
for line in open(sys.argv[1]): json.loads(line)
print("ok")' "$work/int.json" 2>&1 | tail -1)"
check "Ctrl-C: stopped early" yes "$([[ $(wc -l < "$work/int.json") -lt 30001 ]] && echo yes || echo no)"
# A second Ctrl-C ends at once: kvscan writes into a pipe that nobody reads,
# so after the first it is still stuck writing; the second must end it.
mkfifo "$work/pipe"
exec 3<>"$work/pipe"   # held open, never read
"$KVSCAN" scan --db "$db" --json "$work/many" > "$work/pipe" 2> "$work/twice.err" &
pid=$!
# Until one of its threads is stuck writing into the full pipe (a slow start,
# under a sanitizer or a loaded machine, takes longer than any fixed wait).
for ((i = 0; i < 3000; i++)); do
  cat /proc/$pid/task/*/wchan 2>/dev/null | grep -q pipe_write && break
  sleep 0.01
done
kill -INT "$pid"
sleep 0.5
check "first Ctrl-C: still finishing its write" yes "$(kill -0 "$pid" 2>/dev/null && echo yes || echo no)"
kill -INT "$pid"
wait "$pid"; rc=$?
exec 3<&-
check "second Ctrl-C: exit at once" 130 "$rc"
contains "second Ctrl-C: said" "kvscan: stopped" "$(cat "$work/twice.err")"
interrupt "$work/term.json" TERM; rc=$?
check "SIGTERM: exit" 130 "$rc"
contains "SIGTERM: aborted summary" '"state":"aborted"}}' "$(tail -1 "$work/term.json")"

finish

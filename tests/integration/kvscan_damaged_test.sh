#!/usr/bin/env bash
# kvscan scan with what fails on the way: containers that are cut or damaged
# (made with Debian's own tools) and a cloud lookup whose server fails. Each
# is an error of the scan: named on standard error, counted in the summary,
# exit 2 unless something was found. What could be read is still checked.
#   kvscan_damaged_test.sh KVSCAN SERVER_SCRIPT
set -uo pipefail
KVSCAN=$1 SERVER=$2
work=$(mktemp -d)
server_pid=
trap '[[ -n $server_pid ]] && kill $server_pid 2>/dev/null; rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
export KVSWEEPER_HOME=$work/home

mkdir -p "$work/src" "$work/c"
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-' 'ANTIVIRUS-TEST-FILE!$H+H*' > "$work/src/e.com"
printf 'clean\n' > "$work/src/readme.txt"

# --- Damaged containers: the test file in each is found, and the container
# is an error ("damaged content, checked only in part").
(cd "$work" &&
  gzip -nc src/e.com | head -c -8 > c/e.com.gz &&
  xz -c src/e.com | head -c -12 > c/e.com.xz &&
  zstd -q -c src/e.com | head -c -4 > c/e.com.zst &&
  tar -C src -czf - e.com | head -c -8 > c/cut.tgz &&
  tar -C src -cJf - e.com | head -c -12 > c/cut.txz &&
  tar -C src -cf c/bad.tar readme.txt e.com && printf 9 | dd of=c/bad.tar bs=1 seek=148 conv=notrunc 2>/dev/null)
for f in e.com.gz e.com.xz e.com.zst cut.tgz cut.txz bad.tar; do
  out=$("$KVSCAN" scan --all-containers "$work/c/$f" 2>"$work/err"); rc=$?
  check "$f: found (exit 1)" 1 "$rc"
  contains "$f: the test file" "FOUND" "$out"
  contains "$f: damaged, said" "$work/c/$f: damaged content, checked only in part" "$(cat "$work/err")"
  contains "$f: counted" "Errors: 1" "$out"
done
# Damaged with nothing whole inside: an error, exit 2.
head -c 12 "$work/c/e.com.gz" > "$work/c/head.gz"
out=$("$KVSCAN" scan --all-containers "$work/c/head.gz" 2>"$work/err"); rc=$?
check "cut before any data: exit 2" 2 "$rc"
contains "cut before any data: counted" "Errors: 1" "$out"
contains "cut before any data: said" "$work/c/head.gz: damaged content" "$(cat "$work/err")"
# Without --all-containers they are files as any other.
out=$("$KVSCAN" scan "$work/c/cut.tgz" 2>&1); rc=$?
check "without --all-containers: exit 0" 0 "$rc"

# --- The container budget: 200 sparse members of 60 MiB in a few KB stop
# at the budget (too large, said, not an error); the test file before them
# is found.
mkdir -p "$work/sparse"
(cd "$work/sparse" && cp ../src/e.com . && for i in $(seq 200); do truncate -s 60M "s$i"; done &&
  tar --sparse -cJf ../c/sparse.tar.xz e.com s* && rm -f s*)
out=$("$KVSCAN" scan --all-containers "$work/c/sparse.tar.xz" 2>"$work/err"); rc=$?
check "sparse: found (exit 1)" 1 "$rc"
contains "sparse: too large, said" "sparse.tar.xz: too large, not checked whole" "$(cat "$work/err")"
contains "sparse: not an error" "Errors: 0" "$out"
out=$("$KVSCAN" scan --all-containers --container-budget 1 --json "$work/c/sparse.tar.xz" 2>&1)
contains "budget of 1 MiB: result 2" '"result":2' "$out"
"$KVSCAN" scan --all-containers --container-budget 0 "$work/c/sparse.tar.xz" > /dev/null 2>&1
check "budget 0: refused" 2 $?

# --- Cloud lookups that fail.
mkdir -p "$work/srv" "$work/cloud"
for i in 1 2 3; do printf 'cloud file %s\n' "$i" > "$work/cloud/c$i.txt"; done
python3 "$SERVER" "$work/srv" "$work/requests.log" > "$work/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
URL="http://127.0.0.1:$(head -1 "$work/port")"

out=$("$KVSCAN" scan --cloud --server "$URL" "$work/cloud" 2>"$work/err"); rc=$?
check "cloud works: exit 0" 0 "$rc"
contains "cloud works: no error" "Errors: 0" "$out"
check "cloud works: nothing said" "" "$(cat "$work/err")"

lookup_fails() {  # lookup_fails NAME SERVER_URL REASON
  local out rc
  out=$("$KVSCAN" scan --cloud --server "$2" "$work/cloud" 2>"$work/err"); rc=$?
  check "$1: exit 2" 2 "$rc"
  contains "$1: counted" "Errors: 1" "$out"
  contains "$1: said" "kvscan: cloud lookup: $3" "$(cat "$work/err")"
  # With a finding the exit status says so, the error is still counted.
  out=$("$KVSCAN" scan --cloud --server "$2" "$work/cloud" "$work/src/e.com" 2>/dev/null); rc=$?
  check "$1 with a finding: exit 1" 1 "$rc"
  contains "$1 with a finding: counted" "Errors: 1" "$out"
}
lookup_fails "status 500" "$URL/500" "the lookup service answered Internal Server Error (500)"
lookup_fails "unreachable" "http://127.0.0.1:9" "the lookup service could not be reached"
lookup_fails "not JSON" "$URL/garbage" "the lookup service's answer could not be read"
# A server that never answers: the scan gives it 30 s after the walk.
out=$("$KVSCAN" scan --json --cloud --server "$URL/stall" "$work/cloud" 2>/dev/null); rc=$?
check "stalled: exit 2" 2 "$rc"
contains "stalled: said" '{"cloud_lookup":{"error":"the lookup service did not answer within 30 s"}}' "$out"
contains "stalled: counted" '"errors":1' "$out"

finish

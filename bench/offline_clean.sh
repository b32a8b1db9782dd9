#!/usr/bin/env bash
# The clean of many registry values on an offline Windows installation:
# the SOFTWARE hive's Run key holds VALUES values naming a file the database
# detects, then one binary value of BIG bytes; `kvscan --system ROOT quick
# --clean` finds the file and the values the autorun scanner reads (501 of
# each key, as the system does) and removes them. Measured whole-process
# with GNU time: elapsed time, peak memory, and the hive's size before and
# after.
#   bench/offline_clean.sh [KVSCAN] [VALUES] [BIG]
# KVSCAN defaults to $BIN/kvscan; BIN (default build-bench/bin) must hold
# kvbtool and offline_clean_volume (-DKV_BUILD_BENCH=ON). HOME_DIR puts the
# program's folders (the quarantine) elsewhere (/dev/shm: without the
# disk's flushes); KEEP=1 keeps the work folder.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${BIN:-$root/build-bench/bin}
kvscan=${1:-$BIN/kvscan}
values=${2:-3000}
big=${3:-819200}
work=$(mktemp -d)
[[ -n ${KEEP:-} ]] && echo "work folder kept: $work" || trap 'rm -rf "$work"' EXIT
content="MZ offline clean benchmark"
"$BIN/offline_clean_volume" "$work/volume" "$values" "$big" "$content"
mkdir -p "$work/src/addon"
printf '%s %s 12030000000000070000030F\n' "$(printf %s "$content" | md5sum | cut -c1-32)" "${#content}" \
  >"$work/src/addon/md5.txt"
printf 'App\n9.9\nnow\n' >"$work/src/addon/info"
echo '{"type":{"12000000":"Trojan"},"analysts":{"00030000":".jm"},"family":{"00000007":"Zbot"}}' >"$work/src/addon/index"
"$BIN/kvbtool" build "$work/src" "$work/db" >/dev/null
hive=$work/volume/Windows/System32/config/SOFTWARE
before=$(stat -c %s "$hive")
rc=0
home=${HOME_DIR:-$work/home}
/usr/bin/time -v -o "$work/time" "$kvscan" --system "$work/volume" --home "$home" quick --db "$work/db" --clean \
  >"$work/out" 2>"$work/err" || rc=$?
after=$(stat -c %s "$hive")
echo "kvscan: $kvscan"
echo "values: $values, big value: $big bytes; exit $rc"
grep -E 'Elapsed \(wall clock\)|Maximum resident set size|User time|System time' "$work/time" | sed 's/^\s*/  /'
echo "  SOFTWARE hive: $before -> $after bytes (+$((after - before)))"
echo "  $(grep -c '^Removed: ' "$work/out") removal lines; $(grep -E '^Threats (removed|remaining)' "$work/out" | tr '\n' ' ')"

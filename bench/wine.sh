#!/usr/bin/env bash
# The Windows kvscan.exe under Wine beside the Linux kvscan, in one run on
# the shared corpus: the same database (the 1M reference MD5 records plus
# one record for every corpus file size, so that every file is read and
# hashed), the same paths, and the same detections (compared).
#
#   bench/wine.sh [--quick]
# Environment as bench/run.sh (CORPUS, SIGS, OUT, SHARED, RUNS).
# Output: $OUT/summary.md.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SHARED=${SHARED:-$root/../shared/bench}
CORPUS=${CORPUS:-/tmp/kvcorpus}
SIGS=${SIGS:-/tmp/kvsigs}
OUT=${OUT:-/tmp/kvbench/wine-$(date -u +%Y%m%dT%H%M%SZ)}
RUNS=${RUNS:-5}
[[ "${1:-}" == "--quick" ]] && RUNS=2
mkdir -p "$OUT"

source "$root/bench/common.sh"
"$root/scripts/build-windows.sh" "$root/build-win/release" -DKV_BUILD_TESTS=OFF
WIN=$root/build-win/release/bin
KVDB=$OUT/db1m_allsizes
python3 "$root/bench/make_kvdb.py" "$OUT/src1m_all" --hdb "$SIGS/clam/hdb1m/main.hdb" --sizes-of "$CORPUS" >/dev/null
"$BIN/kvbtool" build "$OUT/src1m_all" "$KVDB" >/dev/null

# One Wine prefix and a server that stays up: what is timed is the program,
# not Wine's own start. (Wine's background programs get no output to hold.)
export WINEPREFIX=$OUT/wineprefix WINEDEBUG=-all
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
WINE="$root/tests/support/with_wine.sh"
"$WINE" cmd /c exit > /dev/null 2>&1
"$wineserver" -k > /dev/null 2>&1 || true
"$wineserver" -p
trap '"$wineserver" -k > /dev/null 2>&1 || true' EXIT
"$WINE" cmd /c exit < /dev/null > /dev/null 2>&1
KVSCAN_EXE="$WINE $WIN/kvscan.exe"

summary=$OUT/summary.md
summary_header
measure W0   "$KVSCAN_EXE --help"
measure KD1  "$KVSCAN db --db $KVDB"
measure WD1  "$KVSCAN_EXE db --db $KVDB"
measure KS3  "$KVSCAN scan --db $KVDB $C"
measure WS3  "$KVSCAN_EXE scan --db $KVDB $C"
measure KS2  "$KVSCAN scan --db $KVDB $C/small"
measure WS2  "$KVSCAN_EXE scan --db $KVDB $C/small"
measure KA1  "$KVSCAN scan --db $KVDB --archives $C/arch"
measure WA1  "$KVSCAN_EXE scan --db $KVDB --archives $C/arch"

# The same detections: every FOUND line, paths with "/" and sorted.
found() { grep ' FOUND$' | sed 's#\\#/#g' | sort; }
$KVSCAN scan --db "$KVDB" --archives "$C" 2>/dev/null | found > "$OUT/linux.found" || true
$KVSCAN_EXE scan --db "$KVDB" --archives "$C" 2>/dev/null | found > "$OUT/windows.found" || true
{
  echo
  echo "detections (whole corpus, archives on): Linux $(wc -l < "$OUT/linux.found"), Windows under Wine $(wc -l < "$OUT/windows.found"); $(cmp -s "$OUT/linux.found" "$OUT/windows.found" && echo "the same lines" || echo "DIFFERENT: see $OUT/*.found")"
  echo "corpus: $(find "$C" -type f | wc -l) files, $(du -sb "$C" | cut -f1) bytes; small: $(find "$C/small" -type f | wc -l) files"
} >> "$summary"
cat "$summary"

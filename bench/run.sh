#!/usr/bin/env bash
# Whole-process benchmarks of kvscan beside the reference tools, measured in
# one run on this machine (the machines drift; compare within a run), then the
# Google Benchmark targets.
#
#   bench/run.sh [--quick]
# Environment: CORPUS=/tmp/kvcorpus SIGS=/tmp/kvsigs OUT=/tmp/kvbench/<time>
#              SHARED=<the shared bench folder>  RUNS=5
# Output: $OUT/summary.md and the raw hyperfine/time files.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SHARED=${SHARED:-$root/../shared/bench}
CORPUS=${CORPUS:-/tmp/kvcorpus}
SIGS=${SIGS:-/tmp/kvsigs}
OUT=${OUT:-/tmp/kvbench/$(date -u +%Y%m%dT%H%M%SZ)}
RUNS=${RUNS:-5}
[[ "${1:-}" == "--quick" ]] && RUNS=2
mkdir -p "$OUT"

source "$root/bench/common.sh"
KVDB=$OUT/db1m EMPTYDB=$OUT/dbempty
python3 "$root/bench/make_kvdb.py" "$OUT/src1m" --hdb "$SIGS/clam/hdb1m/main.hdb" >/dev/null
"$BIN/kvbtool" build "$OUT/src1m" "$KVDB" >/dev/null
mkdir -p "$EMPTYDB"
# The same 1M records plus one for every corpus file size: every file is hashed.
KVDBALL=$OUT/db1m_allsizes
python3 "$root/bench/make_kvdb.py" "$OUT/src1m_all" --hdb "$SIGS/clam/hdb1m/main.hdb" --sizes-of "$CORPUS" >/dev/null
"$BIN/kvbtool" build "$OUT/src1m_all" "$KVDBALL" >/dev/null
# ---- cases --------------------------------------------------------------
summary=$OUT/summary.md
summary_header
measure K0   "$KVSCAN db --db $EMPTYDB"
measure KD1  "$KVSCAN db --db $KVDB"
measure D0   "$CLAMSCAN --no-summary -d $S/clam/hdb1 $S/tiny.txt"
measure D1b  "$CLAMSCAN --no-summary -d $S/clam/hdb1m $S/tiny.txt"
measure KS1  "$KVSCAN scan --db $KVDB $C"
measure KS3  "$KVSCAN scan --db $KVDBALL $C"
measure L2m  "sh -c 'find $C -type f -print0 | xargs -0 md5sum'"
measure S1   "$CLAMSCAN $PLAIN -d $S/clam/hdb1m -r $C"
measure KS2  "$KVSCAN scan --db $KVDB $C/small"
measure L5m  "sh -c 'find $C/small -type f -print0 | xargs -0 md5sum'"
measure S2b  "$CLAMSCAN $PLAIN -d $S/clam/hdb1m -r $C/small"
measure KF1  "$BIN/fuzzy_files $C/pe"
measure SS1  "ssdeep -s -r $C/pe"
measure KF2  "$BIN/fuzzy_files $C"
measure S12  "ssdeep -s -r $C"
echo >> "$summary"
echo "corpus: $(find "$C" -type f | wc -l) files, $(du -sb "$C" | cut -f1) bytes; small: $(find "$C/small" -type f | wc -l) files, $(du -sb "$C/small" | cut -f1) bytes" >> "$summary"

# ---- Google Benchmark targets ------------------------------------------------
for b in md5_table_bench names_bench db_load_bench fuzzy_bench; do
  "$BIN/$b" --benchmark_min_time=0.2 > "$OUT/$b.txt" 2>&1
  { echo; echo "### $b"; echo '```'; grep -E '^(BM_|Benchmark|---)' "$OUT/$b.txt"; echo '```'; } >> "$summary"
done
cat "$summary"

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

# ---- tools and builds -----------------------------------------------------
"$root/scripts/setup.sh" --bench
need=()
for p in wine64 gcc-mingw-w64-x86-64-win32 p7zip-full gcab zip ssdeep yara libclamav12; do
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" == "install ok installed" ]] || need+=("$p")
done
if (( ${#need[@]} )); then
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}"
fi
CLAMSCAN=${CLAMSCAN:-/tmp/kvtools/root/usr/bin/clamscan}
if [[ ! -x "$CLAMSCAN" ]]; then
  # clamscan without its update daemon: unpacked from the .deb, linked to libclamav12.
  mkdir -p /tmp/kvtools && (cd /tmp/kvtools && apt-get download clamav && dpkg-deb -x clamav_*.deb root)
fi
"$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_BENCH=ON -DKV_BUILD_TESTS=OFF
BIN=$root/build-bench/bin
KVSCAN=$BIN/kvscan

# ---- corpus, reference sets and the equivalent kvscan databases -------------
CORPUS=$CORPUS bash "$SHARED/make_corpus.sh"
[[ -e "$SIGS/hits.txt" ]] || python3 "$SHARED/make_sigs.py" --corpus "$CORPUS" --out "$SIGS"
KVDB=$OUT/db1m EMPTYDB=$OUT/dbempty
python3 "$root/bench/make_kvdb.py" "$OUT/src1m" --hdb "$SIGS/clam/hdb1m/main.hdb" >/dev/null
"$BIN/kvbtool" build "$OUT/src1m" "$KVDB" >/dev/null
mkdir -p "$EMPTYDB"
# The same 1M records plus one for every corpus file size: every file is hashed.
KVDBALL=$OUT/db1m_allsizes
python3 "$root/bench/make_kvdb.py" "$OUT/src1m_all" --hdb "$SIGS/clam/hdb1m/main.hdb" --sizes-of "$CORPUS" >/dev/null
"$BIN/kvbtool" build "$OUT/src1m_all" "$KVDBALL" >/dev/null
C=$CORPUS S=$SIGS
PLAIN="--no-summary -i --scan-archive=no --scan-pdf=no --scan-ole2=no --scan-html=no --scan-mail=no --scan-swf=no --scan-xmldocs=no --scan-hwp3=no --scan-onenote=no --scan-image=no --heuristic-alerts=no --phishing-sigs=no --phishing-scan-urls=no --max-filesize=1024M --max-scansize=1024M"

# ---- cases --------------------------------------------------------------
# pair ID "CMD_A" "CMD_B": hyperfine runs A and B alternately; peak RSS from GNU time.
summary=$OUT/summary.md
{
  echo "date_utc: $(date -u +%F' '%T)  cpu: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores"
  echo
  echo "| id | command | wall s median (min-max) | peak MiB |"
  echo "|---|---|---|---|"
} > "$summary"
measure() {  # measure ID CMD
  local id=$1 cmd=$2
  # -i: scanners exit 1 when they find something, which the planted records make sure of.
  hyperfine -N -i --warmup 1 --runs "$RUNS" --export-json "$OUT/$id.json" -- "$cmd" >/dev/null
  /usr/bin/time -f %M -o "$OUT/$id.mem" sh -c "$cmd" >/dev/null 2>&1 || true
  python3 - "$OUT/$id.json" "$OUT/$id.mem" "$id" "$cmd" >> "$summary" <<'PY'
import json, sys, statistics
r = json.load(open(sys.argv[1]))["results"][0]
mem = int(open(sys.argv[2]).read().split()[-1]) / 1024
t = r["times"]
print(f"| {sys.argv[3]} | `{sys.argv[4]}` | **{statistics.median(t):.3f}** ({min(t):.3f}-{max(t):.3f}) | {mem:.0f} |")
PY
}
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

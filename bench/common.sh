# Sourced by the benchmark scripts (bench/run.sh, bench/pipeline.sh) after
# they set root, SHARED, CORPUS, SIGS, OUT and RUNS: installs the reference
# tools, builds the Release tree with the benchmarks, makes the corpus and the
# reference signature sets, and defines measure().
# ---- tools and builds -----------------------------------------------------
"$root/scripts/setup.sh" --bench
need=()
for p in wine64 gcc-mingw-w64-x86-64-win32 p7zip-full gcab zip ssdeep yara libclamav12 genisoimage xz-utils; do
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
C=$CORPUS S=$SIGS
# clamscan with only its signature work (no unpacking, no heuristics), and
# with its defaults (archives and PDFs on); no size cut-off in either.
PLAIN="--no-summary -i --scan-archive=no --scan-pdf=no --scan-ole2=no --scan-html=no --scan-mail=no --scan-swf=no --scan-xmldocs=no --scan-hwp3=no --scan-onenote=no --scan-image=no --heuristic-alerts=no --phishing-sigs=no --phishing-scan-urls=no --max-filesize=1024M --max-scansize=1024M"
ARCH="--no-summary -i --max-filesize=1024M --max-scansize=1024M"

# measure ID CMD [RUNS]: hyperfine with a warm-up run, then RUNS timed runs;
# peak RSS from GNU time (one more run). Appends a table row to $summary.
measure() {
  local id=$1 cmd=$2 runs=${3:-$RUNS}
  # -i: scanners exit 1 when they find something, which the planted records make sure of.
  hyperfine -N -i --warmup 1 --runs "$runs" --export-json "$OUT/$id.json" -- "$cmd" >/dev/null
  /usr/bin/time -f %M -o "$OUT/$id.mem" sh -c "$cmd" >/dev/null 2>&1 || true
  python3 - "$OUT/$id.json" "$OUT/$id.mem" "$id" "$cmd" >> "$summary" <<'PY'
import json, sys, statistics
r = json.load(open(sys.argv[1]))["results"][0]
mem = int(open(sys.argv[2]).read().split()[-1]) / 1024
t = r["times"]
print(f"| {sys.argv[3]} | `{sys.argv[4]}` | **{statistics.median(t):.3f}** ({min(t):.3f}-{max(t):.3f}) | {mem:.0f} |")
PY
}

summary_header() {
  {
    echo "date_utc: $(date -u +%F' '%T)  cpu: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores"
    echo
    echo "| id | command | wall s median (min-max) | peak MiB |"
    echo "|---|---|---|---|"
  } > "$summary"
}

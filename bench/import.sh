#!/usr/bin/env bash
# kvbtool import on a generated public-format set: 5 million MD5 lines with
# (nearly) as many distinct names, the worst case for the family index; then
# kvbtool build and kvscan's load of the result. Whole-process times and peak
# memory from GNU time; output sizes from du.
#   bench/import.sh [LINES]     (default 5000000; the Release tree build-bench)
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LINES=${1:-5000000}
BIN=${BIN:-$root/build-bench/bin}
OUT=${OUT:-/tmp/kvbench/import-$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$OUT"
[[ -x "$BIN/kvbtool" ]] || "$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_BENCH=ON -DKV_BUILD_TESTS=OFF
python3 - "$OUT/set.hdb" "$LINES" <<'PY'
import random, sys
random.seed(1)
types = ["Trojan", "Worm", "Adware", "Downloader", "Dropper", "Exploit", "Phishing", "Malware"]
platforms = ["Win", "Unix", "Doc", "Html", "Pdf", "Andr", "Osx", "Js"]
with open(sys.argv[1], "w") as f:
    for i in range(int(sys.argv[2])):
        f.write("%032x:%d:%s.%s.Agent-%d-0\n" % (random.getrandbits(128), random.randint(1, 5_000_000),
                                                random.choice(platforms), random.choice(types), i // 3))
PY
step() {  # step NAME CMD...: one timed run
  local name=$1; shift
  /usr/bin/time -f "%e %M" -o "$OUT/$name.time" "$@" > "$OUT/$name.log"
  read -r secs kb < "$OUT/$name.time"
  printf '| %s | %s s | %d MiB |\n' "$name" "$secs" $((kb / 1024))
}
{
  echo "lines: $LINES, input $(du -b "$OUT/set.hdb" | cut -f1) bytes"
  echo
  echo "| step | wall | peak memory |"
  echo "|---|---|---|"
  step import "$BIN/kvbtool" import "$OUT/set.hdb" "$OUT/src"
  step build "$BIN/kvbtool" build "$OUT/src" "$OUT/db"
  step load "$BIN/kvscan" db --db "$OUT/db"
  echo
  echo "source written: $(du -sb "$OUT/src" | cut -f1) bytes; archives: $(du -sb "$OUT/db" | cut -f1) bytes"
} | tee "$OUT/summary.md"

#!/usr/bin/env bash
# A public-size signature set through kvbtool and kvscan: 5 million MD5 lines
# (.hdb), each with its own name, as public sets name nearly every signature
# differently (the worst case for the family index), and 200,000 section MD5
# lines (.mdb), also each with its own name. Times kvbtool import, kvbtool
# build, kvscan's load of the result and clamscan's load of the same .hdb and
# .mdb (when it can be had, see ../../shared/bench/README.md), with peak
# memory; then checks that every one of a sample of 10,000 imported digests,
# planted as files, is found with its own name; and reload_bench's
# reloads of the result beside lookups.
#   bench/import.sh [LINES [SECTIONS]]   (default 5000000 200000)
# BIN: the Release binaries (default build-bench/bin, built when missing).
# Figures from GNU time: wall, user CPU and peak resident memory of the
# whole process.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LINES=${1:-5000000}
SECTIONS=${2:-200000}
BIN=${BIN:-$root/build-bench/bin}
OUT=${OUT:-/tmp/kvbench/import-$(date -u +%Y%m%dT%H%M%SZ)}
CLAMSCAN=${CLAMSCAN:-/tmp/kvtools/root/usr/bin/clamscan}
mkdir -p "$OUT"
[[ -x "$BIN/kvbtool" ]] || "$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_BENCH=ON -DKV_BUILD_TESTS=OFF

# The set, and the planted files: every 500th MD5 line is the digest of a
# real file written to planted/ (sizes 64 B to 64 KiB); the rest are random.
# Made once for an OUT given again.
[[ -e "$OUT/set.done" ]] || python3 - "$OUT" "$LINES" "$SECTIONS" <<'PY'
import hashlib, os, random, sys
out, lines, sections = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(1)
platforms = ["Win", "Unix", "Doc", "Html", "Pdf", "Andr", "Osx", "Js"]
types = ["Trojan", "Worm", "Adware", "Downloader", "Dropper", "Exploit", "Phishing", "Malware"]
planted = os.path.join(out, "planted")
os.makedirs(planted, exist_ok=True)
with open(os.path.join(out, "set.hdb"), "w") as f, open(os.path.join(out, "planted.txt"), "w") as p:
    for i in range(lines):
        name = "%s.%s.Agent-%d-0" % (random.choice(platforms), random.choice(types), i)
        if i % 500 == 0:
            size = random.randint(64, 65536)
            data = (b"kvbench planted %d\n" % i) * (size // 16 + 1)
            data = data[:size]
            with open(os.path.join(planted, "s%d.bin" % i), "wb") as g:
                g.write(data)
            f.write("%s:%d:%s\n" % (hashlib.md5(data).hexdigest(), size, name))
            p.write("s%d.bin Agent-%d-0\n" % (i, i))
        else:
            f.write("%032x:%d:%s\n" % (random.getrandbits(128), random.randint(1, 5_000_000), name))
with open(os.path.join(out, "set.mdb"), "w") as f:
    for i in range(sections):
        f.write("%d:%032x:%s.%s.Section-%d-0\n" % (random.randint(512, 1 << 20), random.getrandbits(128),
                                                   random.choice(platforms), random.choice(types), i))
open(os.path.join(out, "set.done"), "w").close()
PY

step() {  # step NAME CMD...: one timed run (wall, user and system CPU, peak)
  local name=$1; shift
  /usr/bin/time -f "%e %U %S %M" -o "$OUT/$name.time" "$@" > "$OUT/$name.log" 2>&1 || true
  read -r secs user sys kb < <(tail -n 1 "$OUT/$name.time")
  printf '| %s | %s s | %s s | %s s | %d MiB |\n' "$name" "$secs" "$user" "$sys" $((kb / 1024))
}
{
  echo "lines: $LINES MD5 + $SECTIONS section MD5; input $(du -b "$OUT/set.hdb" | cut -f1) + $(du -b "$OUT/set.mdb" | cut -f1) bytes"
  echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "| step | wall | user CPU | system CPU | peak memory |"
  echo "|---|---|---|---|---|"
  step import "$BIN/kvbtool" import "$OUT/set.hdb" "$OUT/set.mdb" "$OUT/src"
  step build "$BIN/kvbtool" build "$OUT/src" "$OUT/db"
  for run in 1 2 3; do step "load-$run" "$BIN/kvscan" db --db "$OUT/db"; done
  if [[ -x "$CLAMSCAN" ]]; then
    # clamscan loading the same two files (a one-byte file to scan, so that
    # the load is all it does).
    printf 'x' > "$OUT/one.txt"
    for run in 1 2 3; do
      step "clamscan-load-$run" "$CLAMSCAN" --no-summary -d "$OUT/set.hdb" -d "$OUT/set.mdb" "$OUT/one.txt"
    done
  else
    echo "| clamscan | not available ($CLAMSCAN) | | | |"
  fi
  echo
  echo "source written: $(du -sb "$OUT/src" | cut -f1) bytes; archives: $(du -sb "$OUT/db" | cut -f1) bytes"
  echo "kvscan db said: $(tr '\n' ' ' < "$OUT/load-1.log" | cut -c1-300)"
} | tee "$OUT/summary.md"

# Reloading beside lookups: steady and peak memory, the longest lookup.
if [[ -x "$BIN/reload_bench" ]]; then
  "$BIN/reload_bench" "$OUT/db" 3 2 | tee -a "$OUT/summary.md"
fi

# Every planted file found, with its own name.
"$BIN/kvscan" scan --db "$OUT/db" "$OUT/planted" > "$OUT/planted-scan.log" 2>&1 || true
python3 - "$OUT" <<'PY' | tee -a "$OUT/summary.md"
import os, re, sys
out = sys.argv[1]
expected = dict(line.split() for line in open(os.path.join(out, "planted.txt")))
found = {}
for line in open(os.path.join(out, "planted-scan.log"), errors="replace"):
    m = re.search(r"planted/(s\d+\.bin)\b.*?(\S+)\s+FOUND$", line.rstrip())
    if m:
        found[m.group(1)] = m.group(2)
missing = [f for f in expected if f not in found]
wrong = [f for f, fam in expected.items()
         if f in found and not re.search(r"(^|\.)" + re.escape(fam) + r"($|[.!])", found[f])]
print("planted: %d files, %d found, %d missing, %d with another name" %
      (len(expected), len(found), len(missing), len(wrong)))
for f in (missing + wrong)[:10]:
    print("  %s: %s (expected %s)" % (f, found.get(f, "not found"), expected[f]))
sys.exit(1 if missing or wrong else 0)
PY

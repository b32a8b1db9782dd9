#!/usr/bin/env bash
# The whole checking pipeline beside clamscan and yara, in one run:
#   P*  every table loaded (1M MD5, 100k white list, 100k section MD5, 10k
#       byte patterns, 10k fuzzy hashes), archives on, 1 and 2 threads, vs
#       clamscan with the equivalent sets and its defaults (archives on);
#   M*  10k byte patterns alone vs yara with the same patterns, anywhere and at
#       the entry point; entry-point patterns added to an MD5-only scan;
#   A*  archive members: the arch/ folder with archives on and off;
#   C*  other containers: ISO and tar.xz copies of the pe/ files, with option
#       0x40000 on and off, vs clamscan with its defaults.
#
#   bench/pipeline.sh [--quick]
# Environment as bench/run.sh. Output: $OUT/summary.md.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SHARED=${SHARED:-$root/../shared/bench}
CORPUS=${CORPUS:-/tmp/kvcorpus}
SIGS=${SIGS:-/tmp/kvsigs}
OUT=${OUT:-/tmp/kvbench/pipeline-$(date -u +%Y%m%dT%H%M%SZ)}
RUNS=${RUNS:-3}
[[ "${1:-}" == "--quick" ]] && RUNS=1
mkdir -p "$OUT"
source "$root/bench/common.sh"

# The kvscan databases equivalent to the reference sets. The "mask" format
# anchors every pattern: clamscan's "*" offset (anywhere in the file) becomes
# "*" (the start of every section), EP+0 stays EP+0.
db() {  # db NAME make_kvdb-arguments...
  local name=$1; shift
  python3 "$root/bench/make_kvdb.py" "$OUT/src_$name" "$@" >/dev/null
  "$BIN/kvbtool" build "$OUT/src_$name" "$OUT/db_$name" >/dev/null
}
CL=$S/clam
db full  --hdb $CL/hdb1m/main.hdb --fp $CL/fp100k/main.fp --mdb $CL/mdb100k/main.mdb \
         --ndb $CL/ndb10k/main.ndb --ssdeep $S/ssdeep/known10k.txt
db pat   --ndb $CL/ndb10k/main.ndb
db patep --ndb $CL/ndb10k_ep/main.ndb
db md5   --hdb $CL/hdb1m/main.hdb
db md5ep --hdb $CL/hdb1m/main.hdb --ndb $CL/ndb10k_ep/main.ndb
# The same without the planted patterns that match a corpus file: the cost of
# the walk alone, without the detections' file information records.
hit_lines=$({ "$KVSCAN" scan --db "$OUT/db_patep" "$C/pe" || true; } | sed -n 's/.*!ep-\([0-9]*\) FOUND$/\1/p' | sort -n | uniq)
cp -r "$OUT/src_md5ep" "$OUT/src_md5ep_nohit"
for n in $hit_lines; do sed -i "${n}s/:EP+0:/:EP+0:FFFFFFFF/" "$OUT/src_md5ep_nohit/addon/mask"; done
"$BIN/kvbtool" build "$OUT/src_md5ep_nohit" "$OUT/db_md5ep_nohit" >/dev/null
ALL=0x182FF     # the program's scan options with archives
NOARCH=0x102FF
OTHER=0x582FF   # and other containers

# ISO images and tar.xz archives of the pe/ files, each under the 64 MiB that
# is opened as a container (made once, beside the corpus).
CONT=${CORPUS}-containers
if [[ ! -e "$CONT/.done" ]]; then
  rm -rf "$CONT" && mkdir -p "$CONT/stage"
  size=0
  pack() {
    genisoimage -quiet -J -R -o "$CONT/pe-$1.iso" "$CONT/stage"
    tar -C "$CONT/stage" -cf - . | xz -1 -T2 > "$CONT/pe-$1.tar.xz"
    rm -rf "$CONT/stage" && mkdir -p "$CONT/stage"
  }
  part=0
  while IFS= read -r f; do
    s=$(stat -c %s "$f")
    if (( size + s > 48 * 1024 * 1024 && size > 0 )); then pack $part; part=$((part + 1)); size=0; fi
    cp "$f" "$CONT/stage/"; size=$((size + s))
  done < <(find "$C/pe" -type f | sort)
  pack $part
  rmdir "$CONT/stage"
  touch "$CONT/.done"
fi

summary=$OUT/summary.md
summary_header
measure P1  "$KVSCAN scan --db $OUT/db_full --options $ALL $C"
measure P2  "$KVSCAN scan --db $OUT/db_full --options $ALL --threads 2 $C"
measure S9  "$CLAMSCAN $ARCH -d $CL/full -r $C" $(( RUNS > 2 ? 2 : RUNS ))
measure M1  "$KVSCAN scan --db $OUT/db_pat $C/pe"
measure S4y "yara -w -p 1 -r $S/yara/pat10k.yar $C/pe"
measure M2  "$KVSCAN scan --db $OUT/db_pat $C/big"
measure S6y "yara -w -p 1 -r $S/yara/pat10k.yar $C/big"
measure M3  "$KVSCAN scan --db $OUT/db_patep $C/pe"
measure S8y "yara -w -p 1 -r $S/yara/pat10k_ep.yar $C/pe"
measure M4  "$KVSCAN scan --db $OUT/db_md5 $C/pe"
measure M5  "$KVSCAN scan --db $OUT/db_md5ep $C/pe"
measure M6  "$KVSCAN scan --db $OUT/db_md5ep_nohit $C/pe"
measure A1  "$KVSCAN scan --db $OUT/db_full --options $ALL $C/arch"
measure A0  "$KVSCAN scan --db $OUT/db_full --options $NOARCH $C/arch"
measure S10a "$CLAMSCAN $ARCH -d $CL/full -r $C/arch"
measure S10p "$CLAMSCAN $PLAIN -d $CL/full -r $C/arch"
measure C1  "$KVSCAN scan --db $OUT/db_full --options $OTHER $CONT"
measure C0  "$KVSCAN scan --db $OUT/db_full --options $ALL $CONT"
measure S11 "$CLAMSCAN $ARCH -d $CL/full -r $CONT" $(( RUNS > 2 ? 2 : RUNS ))
{
  echo
  echo "corpus: $(find "$C" -type f | wc -l) files, $(du -sb "$C" | cut -f1) bytes;" \
       "pe: $(du -sb "$C/pe" | cut -f1) bytes; big: $(du -sb "$C/big" | cut -f1) bytes"
  echo "detections with every table (P1): $({ "$KVSCAN" scan --json --db "$OUT/db_full" --options $ALL "$C" || true; } | grep -c '"infected":true')"
  echo "containers: $(find "$CONT" -type f -name 'pe-*' | wc -l) files, $(du -sb "$CONT" | cut -f1) bytes;" \
       "found with 0x40000 (C1): $({ "$KVSCAN" scan --json --db "$OUT/db_full" --options $OTHER "$CONT" || true; } | grep -c '"infected":true')," \
       "without (C0): $({ "$KVSCAN" scan --json --db "$OUT/db_full" --options $ALL "$CONT" || true; } | grep -c '"infected":true')," \
       "clamscan (S11): $({ $CLAMSCAN $ARCH -d $CL/full -r "$CONT" || true; } | grep -c 'FOUND$')"
} >> "$summary"
cat "$summary"

#!/usr/bin/env bash
# Public signature sets end to end: containers made here (header + tar.gz,
# as the public sets ship them) are imported by kvbtool, built into a
# database, and kvscan detects with it: plain files, the same files in an
# ISO image and a tar.xz with --all-containers (and not without), a PE file
# by its entry-point pattern and by its section digest, and the PDF
# JavaScript action.
#   kvbtool_import_test.sh KVSCAN KVBTOOL MAKE_SAMPLES
set -uo pipefail
KVSCAN=$1 KVBTOOL=$2 MAKE_SAMPLES=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
export KVSWEEPER_HOME=$work/home

for tool in genisoimage tar xz python3; do
  command -v "$tool" >/dev/null || { echo "FAIL $tool is missing: scripts/setup.sh --tests installs it"; exit 1; }
done

mkdir -p "$work/files/sub"
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-' 'ANTIVIRUS-TEST-FILE!$H+H*' > "$work/files/sub/eicar.com"
eval "$("$MAKE_SAMPLES" "$work/files")"   # ep_hex, data_md5, data_size
rm -f "$work/files/broken.exe"
# A JavaScript action holding a long run of digits (an encoded payload).
printf '%%PDF-1.4\n1 0 obj << /Type /Action /S /JavaScript /JS (%s) >>\nendobj\n' \
  "$(head -c 80 /dev/zero | tr '\0' '7')" > "$work/files/action.pdf"

# The containers: header (its digest field the body's MD5), then a tar.gz.
python3 - "$work" "$ep_hex" "$data_md5" "$data_size" <<'PY'
import gzip, hashlib, io, sys, tarfile
work, ep_hex, data_md5, data_size = sys.argv[1:]
eicar = hashlib.md5(open(work + "/files/sub/eicar.com", "rb").read()).hexdigest()
def container(path, members, version, digest=None):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, text in members:
            data = text.encode()
            info = tarfile.TarInfo(name); info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    body = gzip.compress(raw.getvalue())
    digest = digest or hashlib.md5(body).hexdigest()
    header = f"ClamAV-VDB:14 Dec 2026 08-00 +0000:{version}:2:90:{digest}:sig:tester:1765699200".encode()
    open(path, "wb").write(header.ljust(512, b" ") + body)
container(work + "/main.cvd", [
    ("COPYING", "licence"),
    ("main.hdb", f"{eicar}:68:Win.Test.EICAR_HDB-1\n{'b' * 32}:*:Win.Trojan.Wild-1\n"),
    ("main.ndb", f"Win.Trojan.StageEp-1:1:EP+0:{ep_hex}\nWin.Trojan.Star-1:1:EP+0:90*90\n"),
    ("main.ldb", "Win.Trojan.Logic-1;Engine:51-255,Target:1;0;4142\n")], 62)
container(work + "/daily.cvd", [("daily.mdb", f"{data_size}:{data_md5}:Win.Trojan.StageData-1\n")], 27500)
container(work + "/bad.cvd", [("x.hdb", f"{eicar}:68:X\n")], 1, digest="0" * 32)
PY
printf '%s\n' 'not a signature line' > "$work/local.hdb"
printf '%s\n' 'Win.Trojan.Logic-1;Engine:51-255,Target:1;0;4142' > "$work/only.ldb"

# --- Import: what each file gave.
out=$("$KVBTOOL" import "$work/main.cvd" "$work/local.hdb" "$work/src1" 2>&1); rc=$?
check "import: exit" 0 "$rc"
contains "import: hdb counts" "main.cvd:main.hdb [hdb]: 1 converted, 1 skipped (wildcard size 1)" "$out"
contains "import: ndb counts" "main.cvd:main.ndb [ndb]: 1 converted, 1 skipped (pattern with * wildcard 1)" "$out"
contains "import: ldb counted" "main.cvd:main.ldb [ldb]: 0 converted, 1 skipped (signature kind not convertible 1)" "$out"
contains "import: malformed line named" "local.hdb:1: expected 3 or 4 ':'-separated fields, found 1" "$out"
contains "import: summary" "imported 2 signatures (2 families)" "$out"
out=$("$KVBTOOL" check "$work/src1"); rc=$?
check "imported source: check passes" 0 "$rc"
"$KVBTOOL" build "$work/src1" "$work/db1" >/dev/null
check "imported source: built" yes "$([[ -s $work/db1/dbaddon.kvb ]] && echo yes || echo no)"

# --- Detections with the imported database.
(cd "$work/files" && genisoimage -quiet -J -R -o "$work/disk.iso" sub && tar -cJf "$work/mail.tar.xz" sub)
out=$("$KVSCAN" scan --db "$work/db1" "$work/files/sub/eicar.com" "$work/files/stage.exe" "$work/files/action.pdf"); rc=$?
check "scan: exit" 1 "$rc"
contains "scan: MD5 from the set" "eicar.com: Malware.U.Test.EICAR_HDB-1 FOUND" "$out"
contains "scan: pattern from the set" "stage.exe: Trojan.Win32.StageEp-1!ep-0 FOUND" "$out"
contains "scan: the JavaScript action" "action.pdf: PDF.Exploit.JS FOUND" "$out"
out=$("$KVSCAN" scan --db "$work/db1" --all-containers "$work/disk.iso" "$work/mail.tar.xz"); rc=$?
check "containers: exit" 1 "$rc"
contains "containers: ISO" "disk.iso: Malware.U.Test.EICAR_HDB-1 FOUND" "$out"
contains "containers: tar.xz" "mail.tar.xz: Malware.U.Test.EICAR_HDB-1 FOUND" "$out"
out=$("$KVSCAN" scan --db "$work/db1" --json --all-containers "$work/disk.iso"); rc=$?
contains "containers: JSON" '"path":"'"$work"'/disk.iso","result":0,"infected":true' "$out"
for flags in "" "--archives"; do
  out=$("$KVSCAN" scan --db "$work/db1" $flags "$work/disk.iso" "$work/mail.tar.xz"); rc=$?
  check "containers without --all-containers ($flags): nothing found" 0 "$rc"
  contains "containers without --all-containers ($flags): both checked" "Files checked: 2" "$out"
done

# Two sets together: the section digest from the daily set decides first.
"$KVBTOOL" import "$work/main.cvd" "$work/daily.cvd" "$work/src2" >/dev/null
"$KVBTOOL" build "$work/src2" "$work/db2" >/dev/null
out=$("$KVSCAN" scan --db "$work/db2" "$work/files/stage.exe"); rc=$?
contains "two sets: section digest" "stage.exe: Trojan.Win32.StageData-1!" "$out"
contains "two sets: info names both" "main 62, daily 27500" "$(cat "$work/src2/main/info")"

# An ignore list withdraws a signature by name (ClamAV's way of taking back a
# false positive): the file is no longer found.
printf '%s\n' 'Win.Test.EICAR_HDB-1' > "$work/fp.ign2"
out=$("$KVBTOOL" import "$work/fp.ign2" "$work/main.cvd" "$work/src5" 2>&1); rc=$?
check "ignore list: exit" 0 "$rc"
contains "ignore list: said" "1 signature names withdrawn by the sets' ignore lists" "$out"
contains "ignore list: counted" "main.cvd:main.hdb [hdb]: 0 converted, 2 skipped (wildcard size 1, withdrawn by an ignore list 1)" "$out"
"$KVBTOOL" build "$work/src5" "$work/db5" >/dev/null
out=$("$KVSCAN" scan --db "$work/db5" "$work/files/sub/eicar.com"); rc=$?
check "ignore list: the withdrawn signature finds nothing" 0 "$rc"

# --- Failures write nothing.
err=$("$KVBTOOL" import "$work/only.ldb" "$work/src3" 2>&1 >/dev/null); rc=$?
check "nothing converted: exit" 1 "$rc"
contains "nothing converted: said" "nothing written: no signature converted" "$err"
check "nothing converted: no table" no "$([[ -e $work/src3/main/md5.txt ]] && echo yes || echo no)"
err=$("$KVBTOOL" import "$work/main.cvd" "$work/bad.cvd" "$work/src4" 2>&1 >/dev/null); rc=$?
check "bad digest: exit" 1 "$rc"
contains "bad digest: said" "bad.cvd: the content's MD5 is" "$err"
check "bad digest: nothing written" no "$([[ -e $work/src4/main/md5.txt ]] && echo yes || echo no)"
"$KVBTOOL" import "$work/main.cvd" >/dev/null 2>&1; rc=$?
check "import without an output folder: usage" 2 "$rc"

finish

#!/usr/bin/env bash
# The Windows kvscan.exe (under Wine) and the Linux kvscan on the same
# files and databases: the same lines, verdicts and JSON, compared line by
# line. Paths differ only by their separator ("\" on Windows), which is
# turned into "/" before comparing; lines are sorted (the two systems list
# a folder's entries in different orders); the run time is left out.
#   kvscan_compare_test.sh WITH_WINE KVSCAN_EXE WIN_BUNDLED_DB LINUX_KVSCAN LINUX_KVBTOOL LINUX_MAKE_SAMPLES
set -uo pipefail
WINE=$1 KVSCAN_EXE=$2 WIN_DB=$3 KVSCAN=$4 KVBTOOL=$5 SAMPLES=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/../integration/checks.sh"
export KVSWEEPER_HOME=$work/home

# The corpus: EICAR plain and in a ZIP, a PDF with a JavaScript action, the
# PE samples, a clean file, an empty one, a nested folder and names beyond
# ASCII.
cd "$work"
mkdir -p corpus/sub/deeper corpus/pe
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-' 'ANTIVIRUS-TEST-FILE!$H+H*' > corpus/sub/eicar.com
# A name beyond ASCII, in a folder beyond ASCII: UTF-8 inside, UTF-16 at Windows' calls.
mkdir -p "corpus/dossier ré"
cp corpus/sub/eicar.com "corpus/dossier ré/naïve €.com"
echo clean > corpus/clean.txt
: > corpus/empty
echo "deep" > corpus/sub/deeper/note.txt
facts=$("$SAMPLES" corpus/pe)
fact() { sed -n "s/^$1=//p" <<<"$facts"; }
python3 - corpus <<'PY'
import sys, zipfile
d = sys.argv[1]
with zipfile.ZipFile(d + "/a.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("docs/readme.txt", "hello")
    z.write(d + "/sub/eicar.com", "docs/e.com")
# Single compressed files, as --all-containers reads them.
import bz2, lzma
eicar = open(d + "/sub/eicar.com", "rb").read()
open(d + "/e.com.xz", "wb").write(lzma.compress(eicar))
open(d + "/e.com.bz2", "wb").write(bz2.compress(eicar))
open(d + "/e.com.lzma", "wb").write(lzma.compress(eicar, format=lzma.FORMAT_ALONE))
open(d + "/action.pdf", "w").write("%PDF-1.4\n1 0 obj << /Type /Action /S /JavaScript /JS (" + "7" * 80 + ") >>\nendobj\n")
PY
# A database for the PE stages, built by the Linux kvbtool.
mkdir -p pesrc/addon
printf 'App\n1.0\nnow\n' > pesrc/addon/info
echo "1200002A:3:EP+0:$(fact ep_hex)" > pesrc/addon/mask
echo "2:.text!-1|.data!-1:5" > pesrc/addon/sesi
echo "$(fact data_md5) $(fact data_size) 12000000" > pesrc/addon/smd5.txt
echo "0:$(fact fuzzy):100:120000000000000000000002" > pesrc/addon/fuzzy
"$KVBTOOL" build pesrc pedb > /dev/null; check "kvbtool build" 0 $?
cp -r "$WIN_DB" windb

# normalize FILE: separators, the run time, sorted.
normalize() { sed -e 's#\\\\#/#g' -e 's#\\#/#g' -e 's/"seconds":[0-9.]*/"seconds":T/' -e 's/^Time: .*/Time: T/' "$1" | sort; }
compare() {  # compare NAME ARGS...
  local name=$1; shift
  "$KVSCAN" "$@" > "linux.$name" 2> "linux.$name.err"; local linux_rc=$?
  "$WINE" "$KVSCAN_EXE" "$@" > "windows.$name" 2> "windows.$name.err"; local windows_rc=$?
  check "$name: exit code" "$linux_rc" "$windows_rc"
  check "$name: same output" "" "$(diff <(normalize "linux.$name") <(normalize "windows.$name"))"
  [[ -s "linux.$name" ]]; check "$name: not empty" 0 $?
}
compare text scan --db windb --threads 1 corpus
compare json scan --db windb --threads 1 --json corpus
compare archives scan --db windb --threads 1 --json --archives corpus
compare all-containers scan --db windb --threads 2 --json --all-containers corpus
compare pe-stages scan --db pedb --threads 1 --json --options 0x102FF corpus/pe
compare section-md5 scan --db pedb --threads 1 --json --options 0x102EF corpus/pe
compare fuzzy scan --db pedb --threads 1 --json --options 0x102CF corpus/pe
compare broken-pe scan --db pedb --threads 1 --json --options 0x40FF corpus/pe/broken.exe
compare missing scan --db windb --json corpus/absent
compare db db --db windb
compare info info corpus/pe/stage.exe
contains "detections seen" '"name":"Risk.U.EICAR-Test-File.bot"' "$(cat windows.archives)"
contains "an xz-compressed file's content found" '"path":"corpus/e.com.xz","result":0,"infected":true' "$(normalize windows.all-containers)"
contains "a bzip2-compressed file's content found" '"path":"corpus/e.com.bz2","result":0,"infected":true' "$(normalize windows.all-containers)"
contains "an lzma-compressed file's content found" '"path":"corpus/e.com.lzma","result":0,"infected":true' "$(normalize windows.all-containers)"
contains "a name beyond ASCII found" 'dossier ré\\naïve €.com","result":0,"infected":true' "$(cat windows.json)"
finish

#!/usr/bin/env bash
# The window's cost: a custom scan of FOLDER through kvclean's program (in
# Xvfb, progress drawn as a user sees it) against kvscan's scan of the same
# folder with the same database, RUNS times each, alternating; both times
# are the scan alone (the database is loaded before).
#   bench/gui.sh [FOLDER] [RUNS]     (FOLDER defaults to the corpus, /tmp/kvcorpus)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
folder=${1:-/tmp/kvcorpus}
runs=${2:-5}
"$root/scripts/setup.sh" --bench --tests
"$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_BENCH=ON -DKV_BUILD_TESTS=OFF
bin=$root/build-bench/bin
home=$(mktemp -d /tmp/kv-gui-bench.XXXXXX)
trap 'rm -rf "$home"' EXIT
export KVSWEEPER_HOME=$home
"$bin/kvscan" settings set UpdateAutomatically False > /dev/null
"$bin/kvscan" settings set ReportStatistics False > /dev/null
"$bin/kvscan" settings set AutomaticLog False > /dev/null
gui=() cli=()
for ((i = 0; i < runs; i++)); do
  summary=$("$bin/kvscan" scan "$folder" 2>/dev/null | tail -8)
  cli+=("$(sed -n 's/^Time: \([0-9.]*\) s$/\1/p' <<<"$summary")")
  cli_work="$(sed -n 's/^Files checked: //p' <<<"$summary") files, $(sed -n 's/^Threats found: //p' <<<"$summary") threats"
  read -r seconds files threats < <("$root/tests/support/with_xvfb.sh" "$bin/gui_scan" "$folder" 1 2>/dev/null | tail -1)
  gui+=("$seconds")
  gui_work="$files files, $threats threats"
done
echo "kvscan : $cli_work"
echo "kvclean: $gui_work"
python3 - "${cli[*]}" "${gui[*]}" <<'PY'
import statistics, sys
cli = [float(x) for x in sys.argv[1].split()]
gui = [float(x) for x in sys.argv[2].split()]
m_cli, m_gui = statistics.median(cli), statistics.median(gui)
print(f"kvscan scan: median {m_cli:.3f} s  {cli}")
print(f"kvclean    : median {m_gui:.3f} s  {gui}")
print(f"kvclean / kvscan = {m_gui / m_cli:.3f}")
PY

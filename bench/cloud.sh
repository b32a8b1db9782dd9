#!/usr/bin/env bash
# The cost of the cloud lookup: a custom scan of the corpus's small/ folder
# with --cloud against the tests' local server on 127.0.0.1, beside the same
# scan without it, with one and two checker threads (hyperfine, one run).
# The server runs on the same machine and takes its share of the cores.
#   bench/cloud.sh [RUNS]      (default 10; the Release tree build-bench)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RUNS=${1:-10}
BIN=${BIN:-$root/build-bench/bin}
CORPUS=${CORPUS:-/tmp/kvcorpus}
work=$(mktemp -d)
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
[[ -x "$BIN/kvscan" ]] || "$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_BENCH=ON -DKV_BUILD_TESTS=OFF
[[ -d "$CORPUS/small" ]] || bash "$root/../shared/bench/make_corpus.sh"
mkdir -p "$work/srv"
python3 "$root/tests/support/update_server.py" "$work/srv" "$work/log" > "$work/port" &
server=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
url="http://127.0.0.1:$(head -1 "$work/port")/"
export KVSWEEPER_HOME=$work/home
K=$BIN/kvscan
hyperfine -N -i --warmup 2 --runs "$RUNS" \
  "$K scan $CORPUS/small" "$K scan --cloud --server $url $CORPUS/small" \
  "$K scan --threads 2 $CORPUS/small" "$K scan --threads 2 --cloud --server $url $CORPUS/small"
echo "requests: $(wc -l < "$work/log") over $(( (RUNS + 2) * 2 )) scans with the lookup"

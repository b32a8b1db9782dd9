#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
#   scripts/fuzz.sh TARGET [SECONDS] [extra libFuzzer flags...]
# TARGET is a name from fuzz/ (db_loader, ...). The working corpus grows in
# build-fuzz/corpus/TARGET, seeded from fuzz/corpus/TARGET; crash inputs land
# in fuzz/artifacts/ (copy the ones worth keeping into fuzz/corpus/TARGET so
# that ctest replays them).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
target=${1:?usage: scripts/fuzz.sh TARGET [SECONDS]}
seconds=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))
"$root/scripts/setup.sh" --fuzz
CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build-fuzz" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_FUZZ=ON -DKV_BUILD_TESTS=OFF
mkdir -p "$root/build-fuzz/corpus/$target" "$root/fuzz/artifacts"
exec "$root/build-fuzz/bin/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$root/fuzz/artifacts/" -max_len=65536 "$@" \
  "$root/build-fuzz/corpus/$target" "$root/fuzz/corpus/$target"

#!/usr/bin/env bash
# Sets up, builds and runs a scan with the bundled database.
#   scripts/scan.sh [PATH...]
# Without paths it scans a fresh demo folder holding the EICAR anti-virus test
# file (a harmless text that every scanner detects) and a clean file.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DKV_BUILD_TESTS=OFF
if (( $# == 0 )); then
  demo=$(mktemp -d /tmp/kvscan-demo.XXXXXX)
  # The test file is assembled here so that no copy of it sits in the tree.
  printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-' \
    'ANTIVIRUS-TEST-FILE!$H+H*' > "$demo/eicar.com"
  echo "Nothing to see here." > "$demo/readme.txt"
  set -- "$demo"
  echo "Scanning the demo folder $demo"
fi
set +e
"$root/build/bin/kvscan" scan --db "$root/build/bin/db" "$@"
rc=$?
set -e
# 1 means "something was found", which is what the demo is for.
(( rc <= 1 )) || exit "$rc"

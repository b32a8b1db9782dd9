#!/usr/bin/env bash
# SIGTERM during kvscan --clean: the clean ends after the threat in hand,
# what was removed is logged and counted, the rest is left as found (no
# backup of it either), and kvscan exits 130. The signal is sent while
# kvscan's removal log fills a pipe nobody reads, so it always lands inside
# the clean, however fast the machine is: 250 threats whose removal lines
# are far more than a pipe holds.
#   kvscan_clean_stop_test.sh KVSCAN DB_DIR
set -uo pipefail
kvscan=$1 db=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"
work=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
home=$work/home
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
long=$(printf 'd%.0s' {1..200})
dir=$work/files/$long/$long/$long
mkdir -p "$dir"
for i in $(seq -w 1 250); do printf '%s' "$eicar" >"$dir/evil-$i.com"; done

mkfifo "$work/out"
"$kvscan" --home "$home" scan --db "$db" --clean "$work/files" >"$work/out" 2>"$work/err" &
pid=$!
exec 3<"$work/out"
first=
while IFS= read -r line <&3; do
  if [[ $line == "Removed: "* ]]; then
    first=$line
    break
  fi
done
contains "the clean began" "Removed: $dir/evil-" "$first"
kill -TERM "$pid"
rest=$(cat <&3)
wait "$pid"
rc=$?
pid=
check "stopped: exit" 130 "$rc"
removed=$((1 + $(grep -c '^Removed: ' <<<"$rest")))
left=$(ls "$dir" | wc -l)
check "each threat removed or left as found" 250 $((removed + left))
check "the clean ended early" yes "$( ((left > 0)) && echo yes || echo no)"
contains "said so" "Cleaning stopped." "$rest"
contains "the removed counted" "Threats removed: $removed" "$rest"
contains "the rest counted" "Threats remaining: $left" "$rest"
contains "the state" "State: aborted" "$rest"
# Two files (record and content) for each threat removed, none for the rest.
check "backups of the removed only" $((2 * removed)) "$(ls "$home/User/Quarantine" | wc -l)"
finish

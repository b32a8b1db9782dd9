#!/usr/bin/env bash
# kvscan quick | flash through the scan controller, on a home folder made
# for the test: findings, JSON threat lines, the ignore list, the scan log
# and its setting, the progress line.
#   kvscan_kinds_test.sh KVSCAN DB_DIR
set -uo pipefail
kvscan=$1 db=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home TMPDIR=$work/home/tmp XDG_CONFIG_HOME= XDG_DATA_HOME=
mkdir -p "$HOME/Desktop" "$HOME/tmp" "$HOME/projects"
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
printf '%s' "$eicar" >"$HOME/Desktop/setup.exe"
printf '%s' "$eicar" >"$HOME/projects/notes.txt"   # not an executable extension: a quick scan passes it by
printf 'clean' >"$HOME/Desktop/tool.exe"
kv=(--home "$work/kv" --db "$db")

out=$("$kvscan" "${kv[@]}" quick 2>&1)
check "quick finds the executable" 1 $?
contains "its line" "$HOME/Desktop/setup.exe: " "$out"
contains "the kind" "Scan type: Quick" "$out"
check "a text file is not a quick scan's" "" "$(grep notes.txt <<<"$out")"
logs=$("$kvscan" --home "$work/kv" logs list)
contains "a log was written" "1  kelvox-log-" "$logs"
log=$("$kvscan" --home "$work/kv" logs show 1)
contains "the log's kind" $'Scan type: Quick\r' "$log"
contains "the log's finding" "Files detected: 1" "$log"

json=$("$kvscan" "${kv[@]}" quick --json)
check "json exit" 1 $?
contains "a threat line" "{\"threat\":{\"category\":190,\"category_name\":\"file\",\"display_value\":\"$HOME/Desktop/setup.exe\"" "$json"
contains "the summary" '"kind":"Quick"' "$json"

# Ignored, the folder's finding is not reported.
"$kvscan" --home "$work/kv" ignore add --folder "$HOME/Desktop"
sleep 1  # a new second: a new log file
"$kvscan" "${kv[@]}" --threads 2 quick >/dev/null
check "ignored: nothing found" 0 $?

# Every spelling of an ignored folder: its file is never reported, nor cleaned.
mkdir -p "$work/tp/excluded"
printf '%s' "$eicar" >"$work/tp/excluded/e.com"
(cd "$work" && "$kvscan" --home "$work/kv" ignore add --folder tp/excluded)
for spelling in tp "$work/../$(basename "$work")/tp" "$work//tp"; do
  (cd "$work" && "$kvscan" "${kv[@]}" scan --clean "$spelling" >/dev/null)
  check "ignored folder scanned as $spelling: nothing found" 0 $?
done
check "and nothing cleaned" "$eicar" "$(cat "$work/tp/excluded/e.com")"

# No log when the setting says so.
"$kvscan" --home "$work/kv" settings set AutomaticLog false
before=$("$kvscan" --home "$work/kv" logs list | wc -l)
sleep 1
"$kvscan" "${kv[@]}" flash >/dev/null
check "flash: nothing to find" 0 $?
check "no log without AutomaticLog" "$before" "$("$kvscan" --home "$work/kv" logs list | wc -l)"

# A progress line on a terminal (a pseudo-terminal from script(1)), none in a pipe.
# Enough files for the scan to outlast the progress timer (200 ms).
python3 -c 'import sys
for i in range(30000): open(sys.argv[1] + "/f%d.exe" % i, "w").write("x")' "$HOME/projects"
tty_out=$(script -qec "'$kvscan' --home '$work/kv' --db '$db' quick" /dev/null | od -An -c | tr -d ' \n')
contains "progress on a terminal" '\r033[KFiles' "$tty_out"
pipe_out=$("$kvscan" "${kv[@]}" quick | od -An -c | tr -d ' \n')
check "no progress in a pipe" "" "$(grep -o '033\[K' <<<"$pipe_out")"

"$kvscan" "${kv[@]}" quick extra 2>/dev/null
check "quick takes no paths" 2 $?
"$kvscan" --home "$work/kv" --db "$work/empty" quick 2>/dev/null
check "no database: refused" 2 $?
finish

#!/usr/bin/env bash
# kvclean as separate processes, run inside with_xvfb.sh --tray: one window
# per user with the hand-over of a later start's paths, the tray process
# and its own single copy, the file managers' item handing over relative
# names and names like switches, an instance folder others could have made
# refused, a desktop without a tray, a clean end on SIGTERM (settings
# written, the program's own temporary folder gone and nothing beside it),
# -uninstall and --help.
#   kvclean_processes_test.sh KVCLEAN KVSCAN
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/checks.sh"
kvclean=$1 kvscan=$2
work=$(mktemp -d /tmp/kvclean-test.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
export KVSWEEPER_HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
# No network at start: no automatic update, no reports.
"$kvscan" settings set UpdateAutomatically False > /dev/null
"$kvscan" settings set ReportStatistics False > /dev/null
"$kvscan" settings set UpdateUrl http://127.0.0.1:9/ > /dev/null
eicar() { printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-' 'ANTIVIRUS-TEST-FILE!$H+H*'; }
mkdir -p "$work/scan me/sub"
eicar > "$work/scan me/sub/eicar.com"
echo clean > "$work/scan me/readme.txt"

out=$("$kvclean" --help); status=$?
check "--help exits 0" 0 "$status"
contains "--help names the switches" "-hide | -update | -flash | -uninstall" "$out"

# A file of the user's where the program makes its temporary folder.
mkdir -p "$KVSWEEPER_HOME/Temp" && echo mine > "$KVSWEEPER_HOME/Temp/mine.txt"

# The first copy.
"$kvclean" > "$work/first.log" 2>&1 &
first=$!
for _ in $(seq 100); do [[ -S "$KVSWEEPER_HOME/Run/{4E1EB310-6C48-43E0-901C-1E8180D639D0}.sock" ]] && break; sleep 0.1; done
check "the first copy listens" yes "$([[ -S "$KVSWEEPER_HOME/Run/{4E1EB310-6C48-43E0-901C-1E8180D639D0}.sock" ]] && echo yes)"

# A second copy with a path that holds a space: it hands the path over and
# ends; the first scans it (a custom scan) and saves the log.
start=$(date +%s%N)
timeout 10 "$kvclean" "$work/scan me"; status=$?
check "the second copy ends at once with 0" 0 "$status"
for _ in $(seq 150); do ls "$KVSWEEPER_HOME/User/Log/"*.txt > /dev/null 2>&1 && break; sleep 0.1; done
log=$(cat "$KVSWEEPER_HOME"/User/Log/*.txt 2>/dev/null | tr -d '\r')
contains "the first copy ran a custom scan" "Scan type: Custom" "$log"
contains "of the handed-over folder" "$work/scan me/sub/eicar.com" "$log"
check "the first copy still runs" yes "$(kill -0 "$first" 2>/dev/null && echo yes)"

# A second copy without arguments only brings the window forward.
timeout 10 "$kvclean"; status=$?
check "a second copy without arguments ends with 0" 0 "$status"
check "one log only" 1 "$(ls "$KVSWEEPER_HOME"/User/Log/*.txt | wc -l)"

# The file managers' item. Nautilus and Caja start the script in the folder
# they show with the selection named relative to it; a running window works
# in a folder of its own, and a file called like a switch is a file.
mkdir -p "$work/shown/sub"
eicar > "$work/shown/-uninstall"
eicar > "$work/shown/sub/plain.com"
"$kvscan" settings set ContextMenu True > /dev/null
rm -f "$KVSWEEPER_HOME"/User/Log/*.txt
(cd "$work/shown" && timeout 10 "$XDG_DATA_HOME/nautilus/scripts/Scan with Kelvo Sweeper" -uninstall sub/plain.com)
check "the item's hand-over ends with 0" 0 "$?"
for _ in $(seq 150); do ls "$KVSWEEPER_HOME/User/Log/"*.txt > /dev/null 2>&1 && break; sleep 0.1; done
log=$(cat "$KVSWEEPER_HOME"/User/Log/*.txt 2>/dev/null | tr -d '\r')
contains "the window scanned the file called -uninstall" "$work/shown/-uninstall" "$log"
contains "and the one named relative to the shown folder" "$work/shown/sub/plain.com" "$log"
# The same from a terminal: after "--" a name is a path, relative to where
# the later copy started.
rm -f "$KVSWEEPER_HOME"/User/Log/*.txt
(cd "$work/shown/sub" && timeout 10 "$kvclean" -- ../-uninstall); status=$?
check "a later copy with -- ends with 0" 0 "$status"
for _ in $(seq 150); do ls "$KVSWEEPER_HOME/User/Log/"*.txt > /dev/null 2>&1 && break; sleep 0.1; done
contains "the window scanned it from the later copy's folder" "$work/shown/sub/../-uninstall" \
  "$(cat "$KVSWEEPER_HOME"/User/Log/*.txt 2>/dev/null | tr -d '\r')"
temps=$(find "$KVSWEEPER_HOME/Temp" -mindepth 1 -maxdepth 1 -name 'kelvo-sweeper-*' -type d -perm 700 | wc -l)
check "the running window has one temporary folder of its own, 0700" 1 "$temps"

# Without a runtime folder the instance folder is in the shared temporary
# folder; one that others can write into (made by someone else first) is
# refused, never used.
mkdir -p "$work/tmp" "$work/h"
install -d -m 0777 "$work/tmp/kelvo-sweeper-run-$(id -u)"
out=$(env -u KVSWEEPER_HOME -u XDG_RUNTIME_DIR HOME="$work/h" TMPDIR="$work/tmp" timeout 20 "$kvclean" 2>&1); status=$?
check "an instance folder others can write into stops the start" 2 "$status"
contains "and says why" "kelvo-sweeper-run-$(id -u): other users can write into it" "$out"
out=$(env -u KVSWEEPER_HOME -u XDG_RUNTIME_DIR HOME="$work/h" TMPDIR="$work/tmp" timeout 20 "$kvclean" -hide 2>&1); status=$?
check "so does the tray's" 2 "$status"
contains "and says why" "other users can write into it" "$out"
check "nothing was put in it" "" "$(ls -A "$work/tmp/kelvo-sweeper-run-$(id -u)")"

# The tray: its own single copy beside the window.
"$kvclean" -hide > "$work/tray.log" 2>&1 &
tray=$!
sleep 1.5
check "the tray runs beside the window" yes "$(kill -0 "$tray" 2>/dev/null && echo yes)"
timeout 10 "$kvclean" -hide; status=$?
check "a second tray ends at once" 0 "$status"
check "the first tray keeps running" yes "$(kill -0 "$tray" 2>/dev/null && echo yes)"
kill "$tray"; wait "$tray" 2>/dev/null

# A desktop without a notification area: -hide says so.
out=$("$here/../support/with_xvfb.sh" "$kvclean" -hide 2>&1); status=$?
check "-hide without a tray exits 1" 1 "$status"
contains "-hide without a tray says so" "no notification area" "$out"

# SIGTERM closes the window as its close button does.
rm -f "$KVSWEEPER_HOME/User/config.dat"
kill -TERM "$first"
for _ in $(seq 100); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
wait "$first"; status=$?
check "the window ends with 0 on SIGTERM" 0 "$status"
check "the settings were written at the end" yes "$([[ -s "$KVSWEEPER_HOME/User/config.dat" ]] && echo yes)"
check "the program's temporary folder is gone" "" "$(find "$KVSWEEPER_HOME/Temp" -name 'kelvo-sweeper-*')"
check "the user's file beside it stays" mine "$(cat "$KVSWEEPER_HOME/Temp/mine.txt" 2>/dev/null)"
check "nothing was said on stderr" "" "$(grep -v 'XDG_RUNTIME_DIR\|QStandardPaths' "$work/first.log")"

# A hand-over while a scan runs: the running window warns and drops the
# paths. The first scan walks 300,000 names of six small files (hard links,
# 50,000 each, made in a moment), which takes seconds.
mkdir -p "$work/big"
python3 -c '
import os, sys
d = sys.argv[1]
for f in range(6):
    first = os.path.join(d, "file%d" % f)
    with open(first, "w") as out: out.write("a clean file %d" % f)
    for i in range(1, 50000): os.link(first, os.path.join(d, "f%d-%d" % (f, i)))' "$work/big"
rm -f "$KVSWEEPER_HOME"/User/Log/*.txt
"$kvclean" > "$work/third.log" 2>&1 &
third=$!
for _ in $(seq 100); do [[ -S "$KVSWEEPER_HOME/Run/{4E1EB310-6C48-43E0-901C-1E8180D639D0}.sock" ]] && break; sleep 0.1; done
timeout 10 "$kvclean" "$work/big"
sleep 0.2
timeout 10 "$kvclean" "$work/scan me"; status=$?
check "a hand-over during a scan still ends the second copy with 0" 0 "$status"
boxes=0
for _ in $(seq 50); do
  # The message box: a window of the program titled "Kelvo Sweeper" alone.
  boxes=$(xwininfo -root -tree | grep -c '"Kelvo Sweeper": ("kvclean"')
  (( boxes > 0 )) && break
  sleep 0.1
done
check "the warning box is shown" 1 "$boxes"
for _ in $(seq 1200); do ls "$KVSWEEPER_HOME/User/Log/"*.txt > /dev/null 2>&1 && break; sleep 0.1; done
sleep 1
logs=$(cat "$KVSWEEPER_HOME"/User/Log/*.txt 2>/dev/null | tr -d '\r')
check "only the first scan ran" 1 "$(ls "$KVSWEEPER_HOME"/User/Log/*.txt 2>/dev/null | wc -l)"
contains "of the many names" "Objects scanned: 300000" "$logs"
kill -KILL "$third"; wait "$third" 2>/dev/null

# The uninstall notice with no server answering: no window, exit 1.
timeout 60 "$kvclean" -uninstall; status=$?
check "-uninstall without a server exits 1" 1 "$status"
finish

#!/usr/bin/env bash
# `cmake --install` into a fresh prefix, then the installed programs used
# from there: kvscan finds its engine and the bundled database, kvclean its
# languages, and the desktop finds the entry and the icon.
#   install_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/checks.sh"
build=$1
work=$(mktemp -d /tmp/kv-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix="$work/usr"
cmake --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1
check "cmake --install works" 0 $?
for f in bin/kvclean bin/kvscan lib/libcore.so share/kelvo-sweeper/db/dbmain.kvb share/kelvo-sweeper/db/dbaddon.kvb \
         share/kelvo-sweeper/Languages/english.lng share/kelvo-sweeper/Languages/german.lng \
         share/applications/kelvo-sweeper.desktop share/icons/hicolor/scalable/apps/kelvo-sweeper.svg; do
  check "installed: $f" yes "$([[ -f "$prefix/$f" ]] && echo yes)"
done
contains "the entry runs the installed program" "Exec=\"$prefix/bin/kvclean\" %F" "$(cat "$prefix/share/applications/kelvo-sweeper.desktop")"
# The installed kvscan on its own: engine beside it in ../lib, database in
# ../share/kelvo-sweeper/db copied into the program's folder at first use.
mkdir -p "$work/files"
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-' 'ANTIVIRUS-TEST-FILE!$H+H*' > "$work/files/eicar.com"
out=$(KVSWEEPER_HOME="$work/home" "$prefix/bin/kvscan" scan "$work/files" 2>&1); status=$?
check "the installed kvscan finds the test file" 1 "$status"
contains "with the bundled database" "eicar.com: " "$out"
check "the database was set up" yes "$([[ -f "$work/home/Common/Database/dbmain.kvb" ]] && echo yes)"
out=$("$prefix/bin/kvclean" --help); status=$?
check "the installed kvclean starts" 0 "$status"
finish

#!/usr/bin/env bash
# An offline clean reads and writes nothing outside the inspected system.
# A mounted volume and a Wine prefix each name, in Run values, a file that
# the test database detects and that lies outside them, by every road out:
# ".." past the drive's root, an absolute link, a relative link climbing
# out, and (Wine) a dosdevices drive that leads outside and z:, the host's
# whole file system. quick --clean and quarantine restore --all leave the
# file outside as it was; what ".." resolves to on the drive itself (the
# way Windows resolves it) is found, removed and restored there. A drive
# named with --drive is part of the system. Then the 32-bit view: a 32-bit
# browser helper and a 32-bit COM server found and cleaned on both.
#   kvscan_offline_root_test.sh KVSCAN KVBTOOL DB_DIR MAKE_WINDOWS_VOLUME
set -uo pipefail
kvscan=$1 kvbtool=$2 db=$3 winvol=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home

# A test database that knows the victim by its digest.
mkdir -p "$work/src/addon" "$work/out"
printf 'kvscan offline root test: a detected file outside the system' >"$work/victim"
printf '%s %s 12030000000000070000030F\n' "$(md5sum <"$work/victim" | cut -c1-32)" "$(stat -c %s "$work/victim")" \
  >"$work/src/addon/md5.txt"
printf 'App\n9.9\nnow\n' >"$work/src/addon/info"
echo '{"type":{"12000000":"Trojan"},"analysts":{"00030000":".jm"},"family":{"00000007":"Zbot"}}' >"$work/src/addon/index"
"$kvbtool" build "$work/src" "$work/db" >/dev/null; check "test database built" 0 $?
cp "$db/dbmain.kvb" "$work/db/"
cp "$work/victim" "$work/out/victim.exe"
cp "$work/victim" "$work/out/other.exe"
# What is outside, to the byte and the second.
outside() { (cd "$work/out" && ls -A && stat -c '%n %s %Y %Z' ./* && md5sum ./*); }
outside_before=$(outside)
# The outside file as a Windows path below z:, which Wine maps to /.
zpath="Z:$(tr / '\\' <<<"$work/out/victim.exe")"
run='Microsoft\Windows\CurrentVersion\Run'

for kind in volume wine; do
  root=$work/$kind
  if [[ $kind == volume ]]; then
    drive=$root dots='C:\..\out\victim.exe' up=../out extra=()
  else
    drive=$root/drive_c dots='C:\..\..\out\victim.exe' up=../../out
    extra=(--set "$run" DriveD 'D:\victim.exe' --set "$run" DriveZ "$zpath")
  fi
  flag=() && [[ $kind == wine ]] && flag=(--wine)
  "$winvol" "${flag[@]}" "$root" --set "$run" Dots "$dots" \
    --set "$run" Absolute 'C:\evil\victim.exe' --set "$run" Relative 'C:\up\other.exe' "${extra[@]}"
  check "$kind: built" 0 $?
  ln -s "$work/out" "$drive/evil"
  ln -s "$up" "$drive/up"
  if [[ $kind == wine ]]; then
    rm "$root/dosdevices/d:" && ln -s "$work/out" "$root/dosdevices/d:"
    ln -s / "$root/dosdevices/z:"
  fi
  # Where Windows takes the ".." road: the drive's own out folder (which
  # holds no other.exe: the relative link's road ends nowhere).
  mkdir -p "$drive/out" && cp "$work/victim" "$drive/out/victim.exe"
  sys=(--system "$root" --home "$home/$kind")

  out=$("$kvscan" "${sys[@]}" quick --db "$work/db" --clean 2>&1); rc=$?
  check "$kind: clean exit" 0 "$rc"
  contains "$kind: the file '..' names on the drive removed" 'Removed: c:\..' "$out"
  check "$kind: that file gone" no "$([[ -e $drive/out/victim.exe ]] && echo yes || echo no)"
  check "$kind: one file cleaned" 1 "$(grep -c '^Removed: c:' <<<"$out")"
  check "$kind: the folder outside untouched" "$outside_before" \
    "$(outside)"
  "$kvscan" "${sys[@]}" quarantine restore --all >/dev/null; check "$kind: restore" 0 $?
  check "$kind: restored on the drive" "$(md5sum <"$work/victim")" "$(md5sum <"$drive/out/victim.exe" 2>/dev/null)"
  check "$kind: nothing written outside" "$outside_before" \
    "$(outside)"
done

# Named, a drive outside the prefix is part of the system.
out=$("$kvscan" --system "$work/wine" --drive d: --home "$home/wine" quick --db "$work/db" 2>&1); rc=$?
check "--drive: found" 1 "$rc"
contains "--drive: the file on D:" 'd:\victim.exe: Trojan' "$out"
err=$("$kvscan" --system "$work/wine" --drive Q --home "$home/wine" quick --db "$work/db" 2>&1); rc=$?
check "--drive: a drive that is not there" 2 "$rc"
contains "--drive: said why" "no drive Q: in dosdevices" "$err"

# ---- 32-bit browser helpers and COM servers ----
bho='{5A5A5A5A-0000-0000-0000-000000000001}' ax='{5A5A5A5A-0000-0000-0000-000000000002}'
for kind in volume wine; do
  root=$work/bits-$kind
  # The Windows folder as each kind spells it.
  [[ $kind == volume ]] && windir=$root/Windows || windir=$root/drive_c/windows
  flag=() && [[ $kind == wine ]] && flag=(--wine)
  "$winvol" "${flag[@]}" "$root" \
    --set "Wow6432Node\Microsoft\Windows\CurrentVersion\Explorer\Browser Helper Objects\\$bho" '' '' \
    --set "Classes\Wow6432Node\CLSID\\$bho\InprocServer32" '' 'C:\Windows\SysWOW64\helper32.dll' \
    --set "Wow6432Node\Classes\CLSID\\$ax\InprocServer32" '' 'C:\Windows\SysWOW64\server32.dll'
  check "bits $kind: built" 0 $?
  mkdir -p "$windir/SysWOW64"
  cp "$work/victim" "$windir/SysWOW64/helper32.dll"
  cp "$work/victim" "$windir/SysWOW64/server32.dll"
  sys=(--system "$root" --home "$home/bits-$kind")
  listing=$("$kvscan" "${sys[@]}" scanners --db "$work/db")
  contains "bits $kind: the helper's file listed" "$bho (32-bit) - c:\\windows\\syswow64\\helper32.dll" "$listing"
  contains "bits $kind: the server's file listed" "$ax (32-bit) - c:\\windows\\syswow64\\server32.dll" "$listing"
  out=$("$kvscan" "${sys[@]}" quick --db "$work/db" --clean 2>&1); rc=$?
  check "bits $kind: cleaned" 0 "$rc"
  contains "bits $kind: the helper found" "BHO: GUID:$bho: Trojan" "$out"
  contains "bits $kind: the server found" "ActiveX: GUID:$ax: Trojan" "$out"
  contains "bits $kind: the helper's class removed" "Removed: HKEY_CLASSES_ROOT\\Wow6432Node\\CLSID\\$bho" "$out"
  for f in helper32.dll server32.dll; do
    check "bits $kind: $f gone" no "$([[ -e $windir/SysWOW64/$f ]] && echo yes || echo no)"
  done
  listing=$("$kvscan" "${sys[@]}" scanners --db "$work/db")
  check "bits $kind: the registrations gone" "" "$(grep -F -e "$bho" -e "$ax" <<<"$listing")"
  "$kvscan" "${sys[@]}" quarantine restore --all >/dev/null; check "bits $kind: restored" 0 $?
  contains "bits $kind: the helper back" "$bho (32-bit) - c:\\windows\\syswow64\\helper32.dll" \
    "$("$kvscan" "${sys[@]}" scanners --db "$work/db")"
done

finish

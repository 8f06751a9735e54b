#!/usr/bin/env bash
# check-dll.sh OBJDUMP DLL: fails unless the DLL exports exactly Driver, imports
# NVRegion.dll by ordinal only with exactly the ordinals the host library
# offers, and imports nothing else but system DLLs.
set -euo pipefail
objdump=$1
dll=$2
expected_ordinals="13 20 21 22 24 25 61 62 63"
system_dlls="kernel32.dll user32.dll ws2_32.dll msvcrt.dll advapi32.dll"

[ -f "$dll" ] || { echo "FAIL: $dll not found"; exit 1; }
dump=$("$objdump" -p "$dll")
status=0
fail() { echo "FAIL: $*"; status=1; }

# Exports: the address table and the name table each hold one entry, Driver.
address_count=$(awk '/^Export Address Table --/{on=1; next} on && /^[[:space:]]*\[/{n++} on && /^$/{on=0} END{print n+0}' <<<"$dump")
names=$(awk '/^\[Ordinal\/Name Pointer\] Table/{on=1; next} on && /^[[:space:]]*\[/{print $NF} on && /^$/{on=0}' <<<"$dump" | tr '\n' ' ')
[ "$address_count" = 1 ] || fail "export address table holds $address_count entries, not 1"
[ "$names" = "Driver " ] || fail "exported names are '$names', not 'Driver'"

# Imports, per DLL: "vma hint/ordinal name" lines; an import by ordinal has the
# top bit of its entry set and no name.
imports=$(awk '
  /^[[:space:]]*DLL Name:/ { dll = $3; print "DLL " dll; next }
  dll != "" && /^[[:space:]]*vma:/ { next }
  dll != "" && /^[[:space:]]*[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]/ { print "ENTRY " dll " " $1 " " $2 " " $3; next }
  dll != "" && /^$/ { dll = "" }
' <<<"$dump")

dlls=$(awk '$1 == "DLL" {print $2}' <<<"$imports")
[ -n "$dlls" ] || fail "no import table found"
for d in $dlls; do
  lower=$(tr '[:upper:]' '[:lower:]' <<<"$d")
  case "$lower" in
    nvregion.dll) ;;
    api-ms-win-crt-*) ;;
    *libstdc++* | *libgcc* | *libwinpthread*) fail "runtime DLL imported: $d" ;;
    *) [[ " $system_dlls " == *" $lower "* ]] || fail "non-system DLL imported: $d" ;;
  esac
done

nvregion=$(awk 'tolower($2) == "nvregion.dll" && $1 == "ENTRY"' <<<"$imports")
[ -n "$nvregion" ] || fail "NVRegion.dll is not imported"
while read -r _ _ vma ordinal name; do
  [ -z "$vma" ] && continue
  if [ "${#vma}" -ne 8 ] || [ $((16#${vma:0:1} & 8)) -eq 0 ] || [ "$name" != "<none>" ]; then
    fail "NVRegion.dll import by name: $vma $ordinal $name"
  fi
done <<<"$nvregion"
ordinals=$(awk '{print $4}' <<<"$nvregion" | sort -n | uniq | tr '\n' ' ')
[ "$ordinals" = "$expected_ordinals " ] || fail "NVRegion.dll ordinals are '$ordinals', not '$expected_ordinals'"

[ "$status" = 0 ] && echo "OK: $dll exports Driver alone and imports NVRegion.dll ordinals $expected_ordinals"
exit "$status"

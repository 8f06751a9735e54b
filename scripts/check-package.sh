#!/usr/bin/env bash
# check-package.sh ZIP VERSION: unpacks the release package into a fresh folder
# and fails unless
#   - it holds exactly the files of the package's layout, and SHA256SUMS lists
#     every other file with its right checksum;
#   - ORVANTE.dll exports Driver alone and imports what it may (tests/dll/check-dll.sh),
#     carries no debug information but a debug link to symbols/ORVANTE.dll.debug,
#     which holds it;
#   - the DLLs and programs carry VERSION in their version resource;
#   - tools/orvante-host.exe --simulate --once, run under Wine in the unpacked
#     folder with nothing else on the path, reads every tag of the example tag
#     list without an error; the trace file of that run starts with the
#     driver's start-up line naming VERSION, as tools/orvante-trace.exe reads
#     it, and every program's --version names VERSION.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
zip=$(realpath "$1")
version=$2
name=ORVANTE-$version
objdump=i686-w64-mingw32-objdump

expected="CHANGELOG.md
INSTALL.md
ORVANTE.dll
SHA256SUMS
docs/host-cli.md
docs/parameters.md
docs/simulator.md
examples/Nerovis.INI
examples/tags.txt
symbols/ORVANTE.dll.debug
tools/NVRegion.dll
tools/NVRegion.dll.README.txt
tools/orvante-host.exe
tools/orvante-plcsim.exe
tools/orvante-trace.exe"

status=0
fail() {
  echo "FAIL: $*"
  status=1
}

unpacked=$(mktemp -d /tmp/orvante-package.XXXXXX)
trap 'rm -rf "$unpacked"' EXIT
unzip -q "$zip" -d "$unpacked"
root=$unpacked/$name
[ -d "$root" ] || { echo "FAIL: $zip holds no folder $name"; exit 1; }
cd "$root"

# The layout, the checksums and the debug link.
files=$(find . -type f -printf '%P\n' | LC_ALL=C sort)
[ "$files" = "$expected" ] || fail "files differ from the layout:$(diff <(echo "$expected") <(echo "$files") | sed -n 's/^\([<>]\)/\n  \1/p' | tr -d '\n')"
listed=$(awk '{print $2}' SHA256SUMS)
[ "$listed" = "$(grep -vx SHA256SUMS <<<"$expected")" ] || fail "SHA256SUMS does not list every other file"
sha256sum --quiet -c SHA256SUMS || fail "a checksum of SHA256SUMS does not match"
sections=$($objdump -h ORVANTE.dll)
grep -q '\.gnu_debuglink' <<<"$sections" || fail "ORVANTE.dll has no debug link"
! grep -q '\.debug_info' <<<"$sections" || fail "ORVANTE.dll still carries its debug information"
link=$($objdump -s -j .gnu_debuglink ORVANTE.dll | sed -n 's/^ [0-9a-f]* [0-9a-f ]*  //p' | tr -d '\n')
[[ "$link" == ORVANTE.dll.debug* ]] || fail "the debug link names '$link', not ORVANTE.dll.debug"
$objdump -h symbols/ORVANTE.dll.debug | grep -q '\.debug_info' || fail "symbols/ORVANTE.dll.debug holds no debug information"

bash "$here/tests/dll/check-dll.sh" "$objdump" ORVANTE.dll || status=1
python3 "$here/tests/dll/check-version.py" "$version" ORVANTE.dll tools/NVRegion.dll tools/orvante-host.exe \
  tools/orvante-plcsim.exe tools/orvante-trace.exe >version.log || {
  cat version.log
  status=1
}
rm -f version.log

# The rehearsal of INSTALL.md, as an integrator runs it in the unpacked folder:
# no build folder and no Windows path beyond the system's.
packaged() {
  env -i HOME="$HOME" PATH=/usr/bin:/bin WINEDEBUG=-all DISPLAY= ${WINEPREFIX:+WINEPREFIX="$WINEPREFIX"} \
    timeout 300 wine "$@"
}
for program in orvante-host orvante-plcsim orvante-trace; do
  shown=$(packaged "tools/$program.exe" --version | tr -d '\r') || true
  [[ "$shown" == "$program $version"* ]] || fail "tools/$program.exe --version says '$shown'"
done
out=$unpacked/host.out
err=$unpacked/host.err
if packaged tools/orvante-host.exe --simulate --once --json >"$out" 2>"$err"; then
  tags=$(awk '$1 == "tag" && / read( |$)/ {print $2}' examples/tags.txt)
  for tag in $tags; do
    grep -q "\"event\":\"read\",\"tag\":\"$tag\",.*\"error\":0," "$out" || fail "tag $tag was not read without an error"
  done
  echo "package: orvante-host read all $(wc -w <<<"$tags") tags of examples/tags.txt"
  # examples/Nerovis.INI puts the data folder, and so the trace, below the current folder.
  summary=$(packaged tools/orvante-trace.exe orvante-data/ORVANTE/ORVANTE.log | tr -d '\r') || true
  grep -q "^Run 1 (line 1): .*, driver $version" <<<"$summary" ||
    fail "the trace summary does not start with a run of driver $version:"$'\n'"$(head -3 <<<"$summary")"
else
  fail "tools/orvante-host.exe --simulate --once ended with $?"
  cat "$err"
fi

[ "$status" = 0 ] && echo "OK: $zip is complete, its checksums match, its DLL and version resources pass, the test host reads every tag, and the programs and the trace name version $version"
exit "$status"

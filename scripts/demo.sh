#!/usr/bin/env bash
# Shows the driver serving tags: sets everything up, builds the host program,
# the driver, the host library and the PLC simulator, and runs orvante-host
# against its built-in PLC simulator with the example configuration for a
# short time. The demo writes three tags; the table shows each write's result
# beside the value read back, highlights values that changed (in colour on a
# terminal, none with NO_COLOR set) and ends with a legend of its columns.
#
#   bash scripts/demo.sh                 native build, 20 seconds
#   bash scripts/demo.sh --windows       ORVANTE.dll and orvante-host.exe under Wine
#   bash scripts/demo.sh --duration 60   run longer (Ctrl-C stops at any time)
#
# Any other option is passed on to orvante-host (see orvante-host --help).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

WINDOWS=0
DURATION=20
PASS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --windows) WINDOWS=1 ;;
    --duration) DURATION="$2"; shift ;;
    *) PASS+=("$1") ;;
  esac
  shift
done

bash scripts/setup.sh

# The demo runs in its own folder: the trace file lands in demo/orvante-data.
RUN_DIR="$ROOT/build/demo"
mkdir -p "$RUN_DIR"
cp examples/Nerovis.INI examples/tags.txt "$RUN_DIR/"
WRITES=(--write SetPoint=4242 --write Lamp=1 --write "Note=from the demo")
TARGETS=(orvante-host orvante-plcsim orvante-trace ORVANTE NVRegion)

if [ "$WINDOWS" -eq 1 ]; then
  PRESET=windows
  cmake --preset windows
  cmake --build --preset windows --target "${TARGETS[@]}"
  export WINEDEBUG=-all
  HOST=(env DISPLAY= wine "$ROOT/build/windows/orvante-host.exe")
else
  PRESET=linux
  cmake --preset linux
  cmake --build --preset linux --target "${TARGETS[@]}"
  HOST=("$ROOT/build/linux/orvante-host")
fi

cd "$RUN_DIR"
STATUS=0
"${HOST[@]}" --simulate --ini Nerovis.INI --tags tags.txt --duration "$DURATION" "${WRITES[@]}" \
  ${PASS[@]+"${PASS[@]}"} || STATUS=$?

BIN="build/$PRESET"
[ "$WINDOWS" -eq 1 ] && BIN="wine build/windows"
cat <<TEXT

That was the built-in simulator (--simulate), not a PLC. Next, for your PLC:
  1. edit build/demo/Nerovis.INI: set LocalAmsAddress to this computer's AMS NetId and add
     AMS<your PLC's NetId>=<its IP address>:48898 under [ORVANTE] (every key: docs/parameters.md);
  2. edit build/demo/tags.txt: the port's options="AMS<your PLC's NetId>", the unit's address
     (the ADS port, e.g. 851) and your tags;
  3. run $BIN/orvante-host --ini build/demo/Nerovis.INI --tags build/demo/tags.txt (without --simulate).
To rehearse failures, run $BIN/orvante-plcsim --help (a simulator with faults on the command line);
$BIN/orvante-trace build/demo/orvante-data/ORVANTE/ORVANTE.log summarises the driver's trace file.
TEXT
exit "$STATUS"

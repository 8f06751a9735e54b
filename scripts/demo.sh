#!/usr/bin/env bash
# Shows the driver serving tags: sets everything up, builds the host program,
# the driver and the host library, and runs orvante-host against the built-in
# PLC simulator with the example configuration for a short time.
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

if [ "$WINDOWS" -eq 1 ]; then
  cmake --preset windows
  cmake --build --preset windows --target orvante-host ORVANTE NVRegion
  export WINEDEBUG=-all
  cd "$RUN_DIR"
  exec env DISPLAY= wine "$ROOT/build/windows/orvante-host.exe" --ini Nerovis.INI --tags tags.txt \
    --duration "$DURATION" "${WRITES[@]}" ${PASS[@]+"${PASS[@]}"}
else
  cmake --preset linux
  cmake --build --preset linux --target orvante-host ORVANTE NVRegion
  cd "$RUN_DIR"
  exec "$ROOT/build/linux/orvante-host" --ini Nerovis.INI --tags tags.txt \
    --duration "$DURATION" "${WRITES[@]}" ${PASS[@]+"${PASS[@]}"}
fi

#!/usr/bin/env bash
# Soak run: builds orvante-soak (preset linux-release) and runs it for the given
# minutes of mixed traffic with random simulator faults (default 5): two host
# threads per port, completion functions that call the driver again (queue the
# record again, cancel, close), concurrent closes and reopens on the memory the
# close left, host timers of every model; then the given number of port
# open/close cycles (default 1000), then unloads of a second copy of the driver
# right after a close sent from a completion (default 200):
#   scripts/soak.sh [minutes] [cycles] [unloads]
# Exits non-zero when a record was lost or handed back twice, or resident memory
# or open descriptors grew over the cycles.
set -uo pipefail
cd "$(dirname "$0")/.."
MINUTES=${1:-5}
CYCLES=${2:-1000}
UNLOADS=${3:-200}
SEED=${SEED:-$RANDOM}
JOBS=${JOBS:-$(nproc)}
echo "== soak: building preset linux-release"
cmake --preset linux-release >/dev/null || { echo "soak: configure failed"; exit 1; }
cmake --build --preset linux-release -j "$JOBS" --target orvante-soak >build/linux-release.soak-build.log 2>&1 || {
  tail -40 build/linux-release.soak-build.log; echo "soak: build failed"; exit 1; }
SECONDS_TOTAL=$(awk "BEGIN { printf \"%d\", $MINUTES * 60 }")
echo "== soak: ${SECONDS_TOTAL}s mixed, $CYCLES cycles, $UNLOADS unloads, seed $SEED"
# Bounded: the mixed phase, the cycles and unloads (well under a second each) and slack.
timeout -k 10 $((SECONDS_TOTAL + CYCLES + UNLOADS + 120)) build/linux-release/orvante-soak \
  --seconds "$SECONDS_TOTAL" --cycles "$CYCLES" --unloads "$UNLOADS" --seed "$SEED"
rc=$?
[ $rc -eq 0 ] && echo "soak: passed" || echo "soak: FAILED (exit $rc, seed $SEED)"
exit $rc

#!/usr/bin/env bash
# Soak run: builds orvante-soak (preset linux-release) and runs it for the given
# minutes of mixed traffic with random simulator faults (default 5): two host
# threads per port, completion functions that call the driver again (queue the
# record again, cancel, close), concurrent closes and reopens on the memory the
# close left; then the given number of port open/close cycles (default 1000):
#   scripts/soak.sh [minutes] [cycles]
# Exits non-zero when a record was lost or handed back twice, or resident memory
# or open descriptors grew over the cycles.
set -uo pipefail
cd "$(dirname "$0")/.."
MINUTES=${1:-5}
CYCLES=${2:-1000}
SEED=${SEED:-$RANDOM}
JOBS=${JOBS:-$(nproc)}
echo "== soak: building preset linux-release"
cmake --preset linux-release >/dev/null || { echo "soak: configure failed"; exit 1; }
cmake --build --preset linux-release -j "$JOBS" --target orvante-soak >build/linux-release.soak-build.log 2>&1 || {
  tail -40 build/linux-release.soak-build.log; echo "soak: build failed"; exit 1; }
SECONDS_TOTAL=$(awk "BEGIN { printf \"%d\", $MINUTES * 60 }")
echo "== soak: ${SECONDS_TOTAL}s mixed, $CYCLES cycles, seed $SEED"
# Bounded: the mixed phase, the cycles (well under a second each) and slack.
timeout -k 10 $((SECONDS_TOTAL + CYCLES + 120)) build/linux-release/orvante-soak \
  --seconds "$SECONDS_TOTAL" --cycles "$CYCLES" --seed "$SEED"
rc=$?
[ $rc -eq 0 ] && echo "soak: passed" || echo "soak: FAILED (exit $rc, seed $SEED)"
exit $rc

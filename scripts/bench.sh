#!/usr/bin/env bash
# Builds the optimised native driver and the benchmark (preset linux-release),
# runs it, and writes bench/results/latest.{txt,md,png} and the CSV behind the plot.
#   scripts/bench.sh            the full run (a few minutes)
#   scripts/bench.sh --quick    a smoke run (under a minute), written to bench/results/quick/
#   scripts/bench.sh --writes   the write case alone: bench/results/writes.txt
#   scripts/bench.sh --notifications   the notification case alone (about 4 minutes):
#                               bench/results/notifications.txt
# Further options go to orvante-bench (see bench/main.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}

out=bench/results
plot=1
for arg in "$@"; do
  if [ "$arg" = "--quick" ]; then out=bench/results/quick; fi
  # The write and notification cases write their own tables, no plot data.
  if [ "$arg" = "--writes" ] || [ "$arg" = "--notifications" ]; then plot=0; fi
done
mkdir -p "$out"

cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target orvante-bench -j "$JOBS"

command="scripts/bench.sh${*:+ $*}"
build/linux-release/orvante-bench --out "$out" --command "$command" "$@"
if [ "$plot" = 0 ]; then exit 0; fi
# Debian's python3 carries python3-matplotlib; a python3 of another install may not.
PYTHON=${PYTHON:-$([ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3)}
"$PYTHON" bench/plot.py "$out"
echo "wrote $out/latest.txt, $out/latest.md, $out/latest.png"

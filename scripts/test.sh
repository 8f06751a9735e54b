#!/usr/bin/env bash
# Sets everything up, builds both presets and runs every test:
#   native tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#   the Windows DLL and tests under Wine,
#   the ThreadSanitizer build of the threaded tests, and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}

bash scripts/setup.sh

status=0
run() { echo "+ $*  (at ${SECONDS}s)"; "$@" || status=1; }

run cmake --preset linux
run cmake --build --preset linux -j "$JOBS"
run cmake --preset windows
run cmake --build --preset windows -j "$JOBS"
[ $status -eq 0 ] || { echo "build failed"; exit 1; }

export WINEDEBUG=-all
run ctest --preset linux -j "$JOBS"
run ctest --preset windows
if [ -x scripts/test-extra.sh ]; then run bash scripts/test-extra.sh; fi

echo "test.sh took ${SECONDS}s"
if [ $status -eq 0 ]; then echo "all tests passed"; else echo "some tests FAILED"; fi
exit $status

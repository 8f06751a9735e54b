#!/usr/bin/env bash
# The checks beyond the unit tests, run by scripts/test.sh:
#   1. a smoke run of every libFuzzer target (FUZZ_SECONDS each, default 5);
#   2. the threaded test programs under ThreadSanitizer (preset linux-tsan);
#   3. a short soak: SOAK_SECONDS of mixed traffic with faults (default 30) and
#      SOAK_CYCLES port open/close cycles (default 200).
# Every step runs; exits non-zero when any of them failed.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
status=0
results=()
step() {
  local name=$1
  shift
  echo
  echo "==== test-extra: $name"
  echo "+ $*"
  local start=$SECONDS
  if "$@"; then
    results+=("passed  $name ($((SECONDS - start))s)")
  else
    results+=("FAILED  $name ($((SECONDS - start))s)")
    status=1
  fi
}

tsan() {
  cmake --preset linux-tsan >/dev/null || return 1
  # The test programs and what they load or start; tools that replace the
  # allocator (the benchmark) cannot link against the sanitizer and are left out.
  local targets
  targets=$(ninja -C build/linux-tsan -t targets all | sed -n 's/^\([A-Za-z0-9_]*_tests\): .*/\1/p' | grep -v '^cmake_')
  cmake --build --preset linux-tsan -j "$JOBS" --target ORVANTE NVRegion orvante-host orvante-plcsim $targets \
    >build/linux-tsan.build.log 2>&1 || { tail -40 build/linux-tsan.build.log; return 1; }
  # Every race halts its program; no suppressions.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    ctest --preset linux-tsan -j "$JOBS" --timeout 900 -R "${TSAN_TESTS:-.}" -E "${TSAN_EXCLUDE:-^win\.}"
}

step "fuzz smoke (${FUZZ_SECONDS:-5}s per target)" bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
step "ThreadSanitizer" tsan
step "soak (${SOAK_SECONDS:-30}s, ${SOAK_CYCLES:-200} cycles)" \
  bash scripts/soak.sh "$(awk "BEGIN { print ${SOAK_SECONDS:-30} / 60 }")" "${SOAK_CYCLES:-200}"

echo
echo "==== test-extra summary"
printf '  %s\n' "${results[@]}"
exit $status

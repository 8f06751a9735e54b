#!/usr/bin/env bash
# The checks beyond the unit tests, run by scripts/test.sh:
#   1. a smoke run of every libFuzzer target (FUZZ_SECONDS each, default 5);
#   2. the threaded test programs under ThreadSanitizer (preset linux-tsan);
#   3. a short soak: SOAK_SECONDS of mixed traffic with faults (default 30) and
#      SOAK_CYCLES port open/close cycles (default 200);
#   4. the release package: built by scripts/release.sh and checked
#      (scripts/check-package.sh), built again in another folder, and the two
#      ZIPs compared byte for byte.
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

# Two builds of the commit, in different folders, must give the same ZIP.
release() {
  RELEASE_DIR=build/release bash scripts/release.sh || return 1
  RELEASE_DIR=build/release-again RELEASE_CHECK=0 bash scripts/release.sh >build/release-again.log 2>&1 ||
    { tail -20 build/release-again.log; return 1; }
  local first second
  first=$(cat build/release/ORVANTE-*.zip.sha256)
  second=$(cat build/release-again/ORVANTE-*.zip.sha256)
  echo "release: first build  $first"
  echo "release: second build $second"
  [ "$first" = "$second" ] || { echo "release: two builds of one commit differ"; return 1; }
}

step "fuzz smoke (${FUZZ_SECONDS:-5}s per target)" bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
step "ThreadSanitizer" tsan
step "soak (${SOAK_SECONDS:-30}s, ${SOAK_CYCLES:-200} cycles)" \
  bash scripts/soak.sh "$(awk "BEGIN { print ${SOAK_SECONDS:-30} / 60 }")" "${SOAK_CYCLES:-200}"
step "release package (built twice, checked)" release

echo
echo "==== test-extra summary"
printf '  %s\n' "${results[@]}"
exit $status

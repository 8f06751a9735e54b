#!/usr/bin/env bash
# Builds the libFuzzer targets (preset linux-fuzz) and runs each for the given
# number of seconds (default 60), one after the other:
#   scripts/fuzz.sh [seconds-per-target] [target ...]
# The working corpus of each target grows in build/linux-fuzz/corpus/<target>,
# seeded from fuzz/seeds/<target> and, for fuzz_receive, from real answers of
# the PLC simulator (fuzz_seeds). Inputs that crash, break an invariant, hang
# or leak are saved in build/linux-fuzz/findings/<target>/. Prints executions
# and findings per target; exits non-zero when any target found something or
# could not run.
set -uo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-60}
shift || true
ALL_TARGETS=(fuzz_receive fuzz_taglist fuzz_paramfile fuzz_address fuzz_openchannel fuzz_tracelevel)
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL_TARGETS[@]}")
JOBS=${JOBS:-$(nproc)}
BUILD=build/linux-fuzz

echo "== fuzz: building preset linux-fuzz"
cmake --preset linux-fuzz >/dev/null || { echo "fuzz: configure failed"; exit 1; }
cmake --build --preset linux-fuzz -j "$JOBS" >"$BUILD.build.log" 2>&1 || {
  tail -40 "$BUILD.build.log"; echo "fuzz: build failed"; exit 1; }

mkdir -p "$BUILD/seeds/fuzz_receive"
"$BUILD/fuzz_seeds" "$BUILD/seeds/fuzz_receive" || { echo "fuzz: seed writer failed"; exit 1; }

# Halt on the first report; the fuzzer's own timeout catches hangs.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
summary=()
for target in "${TARGETS[@]}"; do
  name=${target#fuzz_}
  corpus="$BUILD/corpus/$target"
  findings="$BUILD/findings/$target"
  log="$BUILD/logs/$target.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds+=("fuzz/seeds/$name")
  [ -d "$BUILD/seeds/$target" ] && seeds+=("$BUILD/seeds/$target")
  before=$(find "$findings" -type f | wc -l)
  echo "== fuzz: $target for ${SECONDS_PER_TARGET}s (log $log)"
  # stdout and stderr of the target are closed: libFuzzer and the sanitizers
  # report on a descriptor of their own, and invariant failures print a summary.
  timeout -k 10 $((SECONDS_PER_TARGET + 120)) "$BUILD/$target" -max_total_time="$SECONDS_PER_TARGET" \
    -timeout=30 -rss_limit_mb=4096 -max_len=4096 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
  [ -n "$runs" ] || runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)/\1/p' "$log" | tail -1)
  [ -n "$runs" ] || runs=0
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  after=$(find "$findings" -type f | wc -l)
  new=$((after - before))
  line=$(printf '%-18s executions %9s  coverage %5s  corpus %5s  findings %d' "$target" "$runs" "${cov:-0}" \
    "$(find "$corpus" -type f | wc -l)" "$new")
  if [ $rc -ne 0 ] || [ $new -ne 0 ]; then
    status=1
    line="$line  FAILED (exit $rc)"
    grep -E 'SUMMARY|ERROR|invariant|Test unit written' "$log" | head -10
  fi
  echo "$line"
  summary+=("$line")
done

echo "== fuzz summary (${SECONDS_PER_TARGET}s per target)"
printf '%s\n' "${summary[@]}"
[ $status -eq 0 ] && echo "fuzz: no findings" || echo "fuzz: FINDINGS or failures (see $BUILD/findings and $BUILD/logs)"
exit $status

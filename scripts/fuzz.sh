#!/usr/bin/env bash
# Builds the libFuzzer targets (preset linux-fuzz) and runs each for the given
# number of seconds (default 60), one after the other, or all at once (one
# process each) with FUZZ_PARALLEL=1:
#   scripts/fuzz.sh [seconds-per-target] [target ...]
# A target may run as several processes on its one corpus, for long runs:
#   FUZZ_PROCESSES="fuzz_frames=4 fuzz_receive=6"   (every other target: 1)
# The working corpus of each target grows in build/linux-fuzz/corpus/<target>,
# seeded from fuzz/seeds/<name> and, for fuzz_receive and fuzz_frames, from
# real answers of the PLC simulator (fuzz_seeds); fuzz/dict/<name>.dict is the
# target's dictionary when there is one. Inputs that crash, break an invariant,
# hang or leak are saved in build/linux-fuzz/findings/<target>/. Prints
# executions, executions per second, coverage (edges) and findings per target;
# exits non-zero when any target found something or could not run.
set -uo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-60}
shift || true
ALL_TARGETS=(fuzz_frames fuzz_items fuzz_answers fuzz_dcb fuzz_params fuzz_receive fuzz_taglist fuzz_paramfile fuzz_address
  fuzz_openchannel fuzz_tracelevel fuzz_notifications)
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL_TARGETS[@]}")
JOBS=${JOBS:-$(nproc)}
BUILD=build/linux-fuzz

echo "== fuzz: building preset linux-fuzz"
cmake --preset linux-fuzz >/dev/null || { echo "fuzz: configure failed"; exit 1; }
cmake --build --preset linux-fuzz -j "$JOBS" >"$BUILD.build.log" 2>&1 || {
  tail -40 "$BUILD.build.log"; echo "fuzz: build failed"; exit 1; }

mkdir -p "$BUILD/seeds/fuzz_receive" "$BUILD/seeds/fuzz_frames"
"$BUILD/fuzz_seeds" "$BUILD/seeds/fuzz_receive" "$BUILD/seeds/fuzz_frames" || {
  echo "fuzz: seed writer failed"; exit 1; }

# Halt on the first report; the fuzzer's own timeout catches hangs.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Inputs longer than this are not tried: the in-memory frame target keeps its
# streams short (its small keep limit reaches the discard path) to stay fast.
max_len_of() {
  case "$1" in
    fuzz_frames | fuzz_notifications) echo 1024 ;;
    *) echo 4096 ;;
  esac
}

processes_of() {
  local entry
  for entry in ${FUZZ_PROCESSES:-}; do
    [ "${entry%%=*}" = "$1" ] && { echo "${entry#*=}"; return; }
  done
  echo 1
}

# One process of a target; its log is logs/<target>.<k>.log.
run_process() {
  local target=$1 k=$2 name=${1#fuzz_}
  local corpus="$BUILD/corpus/$target" findings="$BUILD/findings/$target" log="$BUILD/logs/$target.$k.log"
  local seeds=() options=()
  [ -d "fuzz/seeds/$name" ] && seeds+=("fuzz/seeds/$name")
  [ -d "$BUILD/seeds/$target" ] && seeds+=("$BUILD/seeds/$target")
  [ -f "fuzz/dict/$name.dict" ] && options+=("-dict=fuzz/dict/$name.dict")
  # stdout and stderr of the target are closed: libFuzzer and the sanitizers
  # report on a descriptor of their own, and invariant failures print a summary.
  timeout -k 10 $((SECONDS_PER_TARGET + 120)) "$BUILD/$target" -max_total_time="$SECONDS_PER_TARGET" \
    -timeout=30 -rss_limit_mb=4096 -max_len="$(max_len_of "$target")" -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${options[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1
  echo $? >"$log.rc"
}

run_target() {
  local target=$1 n k
  n=$(processes_of "$target")
  mkdir -p "$BUILD/corpus/$target" "$BUILD/findings/$target" "$BUILD/logs"
  rm -f "$BUILD/logs/$target".*.log "$BUILD/logs/$target".*.log.rc
  echo "== fuzz: $target for ${SECONDS_PER_TARGET}s, $n process(es) (logs $BUILD/logs/$target.*.log)"
  for ((k = 1; k <= n; k++)); do run_process "$target" "$k" & done
  wait
}

# Sums the executions of a target's processes; the rate is per process (one
# core each), the coverage the highest any process reached.
report_target() {
  local target=$1 findings="$BUILD/findings/$1" before=$2
  local rc=0 runs=0 rate=0 cov=0 n=0 after new line log r x c
  for log in "$BUILD/logs/$target".*.log; do
    [ -f "$log" ] || continue
    n=$((n + 1))
    x=$(cat "$log.rc" 2>/dev/null || echo 1)
    [ "$x" -ne 0 ] && rc=$x
    r=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
    [ -n "$r" ] || r=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)/\1/p' "$log" | tail -1)
    runs=$((runs + ${r:-0}))
    x=$(sed -n 's/^stat::average_exec_per_sec: *\([0-9]*\)/\1/p' "$log" | tail -1)
    rate=$((rate + ${x:-0}))
    c=$(grep -ao 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    [ "${c:-0}" -gt "$cov" ] && cov=$c
  done
  [ $n -gt 0 ] && rate=$((rate / n)) || rc=1
  after=$(find "$findings" -type f | wc -l)
  new=$((after - before))
  line=$(printf '%-18s executions %10s  exec/s %7s  coverage %5s  corpus %5s  findings %d' "$target" "$runs" \
    "$rate" "$cov" "$(find "$BUILD/corpus/$target" -type f | wc -l)" "$new")
  [ $n -gt 1 ] && line="$line  ($n processes, exec/s per process)"
  if [ "$rc" -ne 0 ] || [ $new -ne 0 ]; then
    status=1
    line="$line  FAILED (exit $rc)"
    grep -ahE 'SUMMARY|ERROR|invariant|Test unit written' "$BUILD/logs/$target".*.log | head -10
  fi
  echo "$line"
  summary+=("$line")
}

status=0
summary=()
declare -A before
for target in "${TARGETS[@]}"; do
  mkdir -p "$BUILD/findings/$target"
  before[$target]=$(find "$BUILD/findings/$target" -type f | wc -l)
done
if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
  for target in "${TARGETS[@]}"; do run_target "$target" & done
  wait
else
  for target in "${TARGETS[@]}"; do run_target "$target"; done
fi
for target in "${TARGETS[@]}"; do report_target "$target" "${before[$target]}"; done

echo "== fuzz summary (${SECONDS_PER_TARGET}s per target)"
printf '%s\n' "${summary[@]}"
[ $status -eq 0 ] && echo "fuzz: no findings" || echo "fuzz: FINDINGS or failures (see $BUILD/findings and $BUILD/logs)"
exit $status

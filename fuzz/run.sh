#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 into build-fuzz/, replays the inputs that once
# broke a target (fuzz/regressions/<target>/), then fuzzes each target for SECONDS, two at a
# time, starting from the seeds in fuzz/corpus/<target>/. Prints one line of statistics per
# target and exits non-zero when any replay or fuzz run found a fault.
#
#   fuzz/run.sh SECONDS [TARGET...]        e.g. fuzz/run.sh 600, fuzz/run.sh 30 session
#
# SECONDS 0 only builds and replays.
# LARKPOST_FUZZ_BUILD (default build-fuzz) and LARKPOST_FUZZ_JOBS (default 2) override the
# build folder and how many targets run at once. What a run learns stays in
# <build>/corpus/<target>/; an input that breaks a target lands in <build>/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz/run.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
build="${LARKPOST_FUZZ_BUILD:-build-fuzz}"
jobs="${LARKPOST_FUZZ_JOBS:-2}"

# Readable stack traces in the reports of a fault.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/bin/llvm-symbolizer-14 ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
fi

CC=clang-14 CXX=clang++-14 cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do
    n=$(basename "$f" .cpp)
    targets+=("${n#fuzz_}")
  done
fi

failed=0
logs="$build/logs"
mkdir -p "$logs"

# Inputs that once broke a target must pass before any new fuzzing.
for t in "${targets[@]}"; do
  dir="fuzz/regressions/$t"
  [ -d "$dir" ] || continue
  mapfile -t inputs < <(find "$dir" -type f | sort)
  [ ${#inputs[@]} -gt 0 ] || continue
  if "$build/fuzz_$t" "${inputs[@]}" >"$logs/$t.replay.log" 2>&1; then
    echo "replay $t: ${#inputs[@]} inputs pass"
  else
    echo "replay $t: FAILED (see $logs/$t.replay.log)"
    failed=1
  fi
done

run_one() {
  local t=$1
  local corpus="$build/corpus/$t" artifacts="$build/artifacts/$t/"
  mkdir -p "$corpus" "$artifacts"
  local seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  local rc=0
  # A run of 25 s or one allocation of 512 MB counts as a fault as well. The memory limit
  # is generous: under libFuzzer, ASan's record of allocation stacks grows by tens of KB
  # per run in some targets (it stays flat with malloc_context_size=0).
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -malloc_limit_mb=512 \
    -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$corpus" "${seeds[@]}" >"$logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$logs/$t.rc"
}

if [ "$seconds" -eq 0 ]; then
  exit "$failed"
fi

running=0
for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzz_$t" ]; then
    echo "no fuzz target $t" >&2
    exit 2
  fi
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait

printf '%-16s %12s %9s %7s %7s %7s %8s  %s\n' target executions exec/s cov ft corpus rss_mb result
for t in "${targets[@]}"; do
  log="$logs/$t.log"
  rc=$(cat "$logs/$t.rc" 2>/dev/null || echo 1)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  [ -n "$done_line" ] || done_line=$(grep -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|INITED)' "$log" | tail -1 || true)
  statValue() { grep -E "^stat::$1:" "$log" | awk '{print $2}' | tail -1; }
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$done_line")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$done_line")
  corp=$(sed -nE 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$done_line")
  result=ok
  if [ "$rc" != 0 ]; then
    result="FAULT (exit $rc): $(grep -m1 -E 'invariant broken|ERROR:' "$log" || true) -> $(ls "$build/artifacts/$t/" 2>/dev/null | head -1)"
    failed=1
  fi
  printf '%-16s %12s %9s %7s %7s %7s %8s  %s\n' "$t" "$(statValue number_of_executed_units)" \
    "$(statValue average_exec_per_sec)" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$(statValue peak_rss_mb)" "$result"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: faults found; logs in $logs, inputs in $build/artifacts (replay one with $build/fuzz_TARGET FILE)"
fi
exit "$failed"

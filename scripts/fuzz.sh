#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for SECONDS (default 60),
# starting from the seeds in fuzz/corpus/ and what earlier runs kept in
# build-fuzz/work/. Prints executions, speed, coverage and findings per
# target; exits non-zero when any target found something (the input is kept
# in build-fuzz/work/TARGET/findings/). FUZZ_RUNS=N stops each target after N
# executions instead; FUZZ_TARGETS="config ..." runs only those. Must run as root: the definitions target puts a
# private /etc in a mount namespace of its own.
# Usage: sudo scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
runs=${FUZZ_RUNS:--1}

bash scripts/install-deps.sh
CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORLANE_FUZZ=ON -DDORLANE_TESTS=OFF -DDORLANE_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null

export UBSAN_OPTIONS="suppressions=$PWD/fuzz/ubsan.supp:halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS=detect_leaks=1
work=build-fuzz/work
status=0
echo "| target | executions | exec/s | coverage (edges) | corpus | findings |"
echo "| --- | --- | --- | --- | --- | --- |"
for target in ${FUZZ_TARGETS:-rpc_body config definitions}; do
  mkdir -p "$work/$target/corpus" "$work/$target/findings"
  log=$work/$target/log
  # The seeds are read, never written: new inputs go to the work corpus.
  if ! "build-fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -runs="$runs" -print_final_stats=1 \
      -artifact_prefix="$work/$target/findings/" "$work/$target/corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    status=1
  fi
  executions=$(awk '/stat::number_of_executed_units/ { print $2 }' "$log")
  speed=$(awk '/stat::average_exec_per_sec/ { print $2 }' "$log")
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)
  corpus=$(find "$work/$target/corpus" -type f | wc -l)
  findings=$(find "$work/$target/findings" -type f | wc -l)
  ((findings == 0)) || status=1
  echo "| $target | ${executions:-?} | ${speed:-?} | ${coverage:-?} | $corpus | $findings |"
  if [[ -z $executions ]] || ((findings != 0)); then
    status=1
    echo "$target: see $log" >&2
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -n 20 >&2 || true
  fi
done
exit "$status"

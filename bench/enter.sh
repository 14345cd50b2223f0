# Sourced by the benchmark scripts from the top of the checkout. `bench_enter
# "$0" "$@"` builds with the benchmarks and re-executes the calling script
# inside private mount and pid namespaces, once; inside, it returns.
bench_enter() {
  [[ "${DORLANE_BENCH_INSIDE:-}" == 1 ]] && return 0
  bash scripts/install-deps.sh >/dev/null
  cmake -S . -B build -DDORLANE_BENCH=ON >/dev/null
  cmake --build build -j "$(nproc)" >/dev/null
  export DORLANE_BENCH_INSIDE=1
  exec unshare --mount --pid --fork --mount-proc --kill-child=SIGTERM -- "$@"
}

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

# Inside the namespaces: the private host of scripts/sandbox.sh under RUN
# and a cgroup of the run's own (left again on exit, unless the caller sets
# a trap of its own that calls leave_private_cgroup). Sets run, root,
# host_root and bin (the benchmark programs).
bench_private() {
  source scripts/sandbox.sh
  run=$1
  private_host "$run"
  private_cgroup
  bin=$root/build/bench
  trap leave_private_cgroup EXIT
}

# The load's user and its one-program session definition "sleeper", whose
# session the benchmarks ask "status" about.
bench_sleeper() {
  useradd -M -s /usr/sbin/nologin -u 1500 -U loaduser
  echo '{"app": "sleeper"}' > /etc/dorlane/sessions/sleeper.conf
  echo '{"title": "sleeper", "binary": "/bin/sleep", "params": ["100000"]}' > /etc/dorlane/apps/sleeper.conf
}

# The people's page as a host serves it, for alice (uid 1600, a home, a web
# login whose password is in web_password): the service in the identity
# mode, lighttpd with the shipped snippet and the viewer's bridge, all ended
# on exit. Sets service.
bench_page_stack() {
  useradd -m -u 1600 -U -s /bin/bash alice
  web_login alice
  sed -i 's/^{/{\n  "identity": "remote_user",/' /etc/dorlane/dorlane.conf
  start_service "$run" "$run/dorlane.sock" >/dev/null 2>"$run/service.log"
  service=$service_pid
  trap 'kill -INT $service 2>/dev/null; kill -TERM ${lighttpd_pid:-} ${bridge_pid:-} 2>/dev/null; wait; leave_private_cgroup' EXIT
  start_lighttpd "$run" "$run/dorlane.sock" viewer >/dev/null 2>&1
  start_bridge "$run"
}

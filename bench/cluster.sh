#!/usr/bin/env bash
# Desktops on the cluster against desktops on this host, on one machine: a
# Slurm front and one idle node in namespaces of their own (as the tests
# make them), the service in the identity mode behind lighttpd, the bridge.
# Measures, in chromium, the click on "Start" to the first frame in the page
# for a cluster desktop and for a local one (RUNS each, alternating), the
# time from a fresh ticket to the first screen update through the bridge,
# and a full-screen raw update's throughput through the bridge, for both.
# Prints Markdown. Usage: sudo bench/cluster.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
if [[ "${DORLANE_BENCH_INSIDE:-}" != 1 ]]; then
  source scripts/as-root.sh
  as_root "$@"
  bash scripts/install-deps.sh >/dev/null
  cmake -S . -B build -DDORLANE_BENCH=ON >/dev/null
  cmake --build build -j "$(nproc)" >/dev/null
  export DORLANE_BENCH_INSIDE=1
  # A network and a hostname of its own too: the cluster's front.
  exec unshare --mount --pid --net --uts --fork --mount-proc --kill-child=SIGTERM -- "$0" "$@"
fi
ip link set lo up
source bench/enter.sh
bench_private /tmp/.dorlane-bench
CLUSTER_KEEP=$run bash tests/cluster/cluster.sh up 1 >/dev/null 2>"$run/cluster.log"

useradd -m -u 1600 -U -s /bin/bash alice
web_login alice
sed -i 's/^{/{\n  "identity": "remote_user",\n  "viewer_ticket_seconds": 600,/' /etc/dorlane/dorlane.conf
sed -e 's/"title": "Desktop in the browser"/"title": "Desktop on the cluster"/' \
  -e 's/^{/{\n  "slurm": {"partition": "desktops", "wait_seconds": 30},/' \
  /etc/dorlane/sessions/xvnc-desktop.conf > /etc/dorlane/sessions/cluster-desktop.conf

start_service "$run" "$run/dorlane.sock" >/dev/null 2>"$run/service.log"
service=$service_pid
trap 'kill -INT $service 2>/dev/null; kill -TERM ${lighttpd_pid:-} ${bridge_pid:-} 2>/dev/null; wait; leave_private_cgroup' EXIT
start_lighttpd "$run" "$run/dorlane.sock" viewer >/dev/null 2>&1
start_bridge "$run"

results=$(DORLANE_SOCKET=$run/dorlane.sock python3 bench/cluster.py "$runs" "$run" "$web_password")
row() { grep "^$1 " <<<"$results" | cut -d' ' -f2-; }
read -r c50 c95 cmin cmax <<<"$(row cluster-click)"
read -r l50 l95 lmin lmax <<<"$(row local-click)"
read -r ct50 ct95 _ <<<"$(row cluster-ticket)"
read -r lt50 lt95 _ <<<"$(row local-ticket)"
read -r cmb <<<"$(row cluster-throughput)"
read -r lmb <<<"$(row local-throughput)"
cat <<MD
| measure ($runs runs each, alternating) | cluster | local |
| --- | --- | --- |
| click "Start" → first frame in the page, p50 / p95 (s) | $c50 / $c95 | $l50 / $l95 |
| min / max (s) | $cmin / $cmax | $lmin / $lmax |
| cluster over local, p50 (s) | $(awk -v a="$c50" -v b="$l50" 'BEGIN { printf "%.3f", a - b }') | |
| fresh ticket → first screen update through the bridge, p50 / p95 (s) | $ct50 / $ct95 | $lt50 / $lt95 |
| full-screen raw update through the bridge (MB/s) | $cmb | $lmb |
| cluster / local throughput | $(awk -v a="$cmb" -v b="$lmb" 'BEGIN { printf "%.2f", a / b }') | |
MD

#!/usr/bin/env bash
# The people's page: from the click on "Start" to the first frame of the new
# desktop drawn in the page, in chromium, p50 and p95 over RUNS runs, beside
# the same steps by hand without the service (Xvnc started directly, noVNC
# connected to it through a plain websockify) in the same run, the two paths
# alternating. Prints Markdown. Usage: sudo bench/page.sh [RUNS]
set -euo pipefail

cd "$(dirname "$0")/.."
runs=${1:-10}
source bench/enter.sh
bench_enter "$0" "$@"
bench_private /tmp/.dorlane-bench

useradd -m -u 1600 -U -s /bin/bash alice
web_login alice
sed -i 's/^{/{\n  "identity": "remote_user",/' /etc/dorlane/dorlane.conf

start_service "$run" "$run/dorlane.sock" >/dev/null 2>"$run/service.log"
service=$service_pid
trap 'kill -INT $service 2>/dev/null; kill -TERM ${lighttpd_pid:-} ${bridge_pid:-} 2>/dev/null; wait; leave_private_cgroup' EXIT
start_lighttpd "$run" "$run/dorlane.sock" viewer >/dev/null 2>&1
start_bridge "$run"
install -d -m 0700 "$run/hand"

results=$(DORLANE_SOCKET=$run/dorlane.sock python3 bench/page.py "$runs" "$run" "$web_password" "$run/hand")
read -r _ s50 s95 smin smax <<<"$(grep '^service' <<<"$results")"
read -r _ h50 h95 hmin hmax <<<"$(grep '^hand' <<<"$results")"
added() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
cat <<MD
| path ($runs runs each, alternating) | p50 (s) | p95 (s) | min (s) | max (s) |
| --- | --- | --- | --- | --- |
| page: click "Start" → first frame (service, lighttpd, bridge) | $s50 | $s95 | $smin | $smax |
| by hand: Xvnc started → noVNC's first frame (plain websockify) | $h50 | $h95 | $hmin | $hmax |
| added by the service and the page | $(added "$s50" "$h50") | $(added "$s95" "$h95") | | |
MD

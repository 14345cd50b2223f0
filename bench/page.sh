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

bench_page_stack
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

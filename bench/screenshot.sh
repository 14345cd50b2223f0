#!/usr/bin/env bash
# What a desktop's picture costs the host: "screenshot" of one 1920x1080
# desktop through the service (RUNS calls, p50 and p95 of the whole call),
# the picture program's own time and peak memory on that screen, and the
# page's list of 20 desktops with pictures (one call each, one after
# another, as the page asks). Prints Markdown. Usage: sudo bench/screenshot.sh [RUNS]
set -euo pipefail

cd "$(dirname "$0")/.."
runs=${1:-20}
source bench/enter.sh
bench_enter "$0" "$@"
bench_private /tmp/.dorlane-bench

useradd -m -s /usr/sbin/nologin -u 1600 -U shotuser
# A 1920x1080 desktop: the xvfb example at that size.
sed -e 's/"title": "[^"]*"/"title": "Big"/' /etc/dorlane/sessions/xvfb-desktop.conf > /etc/dorlane/sessions/big.conf
sed -e 's/"app": "xvfb"/"app": "xvfb-big"/' -i /etc/dorlane/sessions/big.conf
sed -e "s/1920x1200x24/1920x1080x24/" /etc/dorlane/apps/xvfb.conf > /etc/dorlane/apps/xvfb-big.conf

start_service "$run" "$run/dorlane.sock" >/dev/null 2>"$run/service.log"
service=$service_pid
trap 'kill -INT $service 2>/dev/null; wait; leave_private_cgroup' EXIT

fcgi() {  # fcgi BODY: one call straight over FastCGI, printing the JSON
  printf '%s' "$1" > "$run/body"
  env -i REQUEST_METHOD=POST CONTENT_TYPE=application/json CONTENT_LENGTH=${#1} \
    cgi-fcgi -bind -connect "$run/dorlane.sock" < "$run/body" | tail -n 1
}
ms() { date +%s%N; }
stats() {  # stats: p50 p95 of the numbers on standard input
  sort -n | awk '{ v[NR] = $1 } END { p95 = int(0.95 * (NR - 1)) + 1; printf "%.1f %.1f\n", v[int((NR + 1) / 2)], v[p95] }'
}

for i in $(seq 20); do
  fcgi "{\"method\":\"start\",\"params\":{\"app\":\"big\",\"name\":\"d$i\",\"user\":\"shotuser\"}}" >/dev/null
done
size=$(env -i DISPLAY=:1 XAUTHORITY=/home/shotuser/.Xauthority xdpyinfo | awk '/dimensions:/ { print $2 }')

one=()
for _ in $(seq "$runs"); do
  t0=$(ms); reply=$(fcgi '{"method":"screenshot","params":{"name":"d1","width":320}}'); t1=$(ms)
  [[ $reply == *'"png":"iVBOR'* ]] || { echo "screenshot failed: ${reply:0:200}" >&2; exit 1; }
  one+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')")
done
read -r one50 one95 < <(printf '%s\n' "${one[@]}" | stats)
# The program alone, as the session's user: its own time and peak memory.
program=()
peak=0
for _ in $(seq "$runs"); do
  out=$( { env -i DISPLAY=:1 XAUTHORITY=/home/shotuser/.Xauthority setpriv --reuid 1600 --regid 1600 --clear-groups \
    /usr/bin/time -f '%e %M' "$run/bin/dorlane-screenshot" 320 >/dev/null; } 2>&1)
  read -r seconds kb <<<"$out"
  program+=("$(awk -v s="$seconds" 'BEGIN { printf "%.1f", s * 1000 }')")
  ((kb > peak)) && peak=$kb
done
read -r prog50 prog95 < <(printf '%s\n' "${program[@]}" | stats)
# The list: every desktop's picture, one after another.
lists=()
for _ in $(seq 5); do
  t0=$(ms)
  for i in $(seq 20); do fcgi "{\"method\":\"screenshot\",\"params\":{\"name\":\"d$i\",\"width\":320}}" >/dev/null; done
  t1=$(ms)
  lists+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')")
done
read -r list50 list95 < <(printf '%s\n' "${lists[@]}" | stats)
rss=$(awk '/VmRSS/ { print $2 }' "/proc/$(pgrep -x dorlane | head -n 1)/status")

cat <<MD
| measure (screen $size, picture 320 wide) | p50 | p95 |
| --- | --- | --- |
| one "screenshot" call through the service, $runs runs (ms) | $one50 | $one95 |
| the picture program alone, as the user (ms) | $prog50 | $prog95 |
| the list's 20 pictures, one after another, 5 runs (ms) | $list50 | $list95 |

The picture program's peak resident memory: $((peak / 1024)) MiB; the service's resident memory after the
calls: $((rss / 1024)) MiB.
MD

#!/usr/bin/env bash
# A reload with N desktops running (Xvfb and a program each): how long the
# service answers nothing, from SIGHUP (what "systemctl reload" sends) to
# the first answer of the program executed again, as a client calling
# "status" over and over sees it; and that every desktop is still there.
# Prints Markdown. Usage: sudo bench/reload.sh [N] [ROUNDS] (default 50 5)
set -euo pipefail

cd "$(dirname "$0")/.."
source bench/enter.sh
bench_enter "$0" "$@"

bench_private /tmp/.dorlane-bench
n=${1:-50}
rounds=${2:-5}
bench_sleeper
echo '{"app": "xvfb", "apps": ["sleeper"]}' > /etc/dorlane/sessions/xdesk.conf
echo '{"title": "X", "binary": "/usr/bin/Xvfb", "type": "xorg", "params": [":%n", "-nolisten", "tcp", "-noreset"]}' \
  > /etc/dorlane/apps/xvfb.conf
echo '{"start_pause_ms": 0}' > /etc/dorlane/dorlane.conf

spawn-fcgi -n -s "$run/dorlane.sock" -M 0660 -- "$run/bin/dorlane" >/dev/null 2>"$run/service.log" &
service=$!
trap 'kill -INT $service 2>/dev/null; wait; leave_private_cgroup' EXIT
for _ in $(seq 100); do [[ -S "$run/dorlane.sock" ]] && break; sleep 0.05; done

fcgi() {  # fcgi BODY: one call, printing the JSON
  env -i REQUEST_METHOD=POST CONTENT_LENGTH=${#1} cgi-fcgi -bind -connect "$run/dorlane.sock" <<<"$1" 2>/dev/null | tail -n 1
}
starts=()
for i in $(seq "$n"); do
  fcgi "{\"method\":\"start\",\"params\":{\"app\":\"xdesk\",\"name\":\"d$i\",\"user\":\"loaduser\"}}" >/dev/null &
  starts+=($!)
  if (( i % 10 == 0 )); then wait "${starts[@]}"; starts=(); fi
done
(( ${#starts[@]} == 0 )) || wait "${starts[@]}"
servers=$(pgrep -c -x Xvfb || true)

# The client: "status" as fast as it goes, each answer's end time noted.
status='{"method":"status","params":{"name":"d1"}}'
client() {
  while [[ ! -e $run/stop-client ]]; do
    if fcgi "$status" | grep -q '"result"'; then date +%s.%N; fi
  done > "$run/answers"
}

echo "## A reload with $n desktops running"
echo
echo "| round | silent from SIGHUP to the first answer (ms) | longest gap between answers (ms) | answers before / after | desktops before / after | X servers the same |"
echo "| --- | --- | --- | --- | --- | --- |"
for round in $(seq "$rounds"); do
  rm -f "$run/stop-client"
  client &
  watcher=$!
  sleep 1
  before=$(pgrep -x Xvfb | sort | md5sum)
  adopted_before=$(grep -c 'adopted' "$run/service.log" || true)
  sent=$(date +%s.%N)
  kill -HUP "$service"
  for _ in $(seq 600); do
    (( $(grep -c 'adopted' "$run/service.log" || true) >= adopted_before + n )) && break
    sleep 0.05
  done
  sleep 1
  touch "$run/stop-client"
  wait "$watcher"
  after=$(pgrep -x Xvfb | sort | md5sum)
  listed=$(fcgi '{"method":"list"}' | grep -o '"name"' | wc -l)
  awk -v sent="$sent" -v round="$round" -v n="$n" -v listed="$listed" -v same="$([[ $before == "$after" ]] && echo yes || echo no)" '
    { t[NR] = $1 }
    END {
      first = 0; gap = 0; before = 0; after = 0
      for (i = 1; i <= NR; i++) {
        if (t[i] < sent) before++; else { after++; if (!first) first = t[i] }
        if (i > 1 && t[i] - t[i-1] > gap) gap = t[i] - t[i-1]
      }
      printf "| %d | %.0f | %.0f | %d / %d | %d / %d | %s |\n", round, (first - sent) * 1000, gap * 1000, before, after, n, listed, same
    }' "$run/answers"
done
echo
echo "X servers running: $servers before the first reload, $(pgrep -c -x Xvfb || true) after the last."

#!/usr/bin/env bash
# Measures dorlane against baselines taken in the same run and prints the
# results as Markdown. Runs in private mount and pid namespaces like
# scripts/run.sh. Usage: sudo bench/run.sh [SECONDS_PER_LOAD_RUN]
set -euo pipefail

cd "$(dirname "$0")/.."
seconds=${1:-20}

source bench/enter.sh
bench_enter "$0" "$@"

bench_private /tmp/.dorlane-bench
bench_sleeper
useradd -M -s /usr/sbin/nologin -u 1600 -U deskuser
useradd -M -s /usr/sbin/nologin -u 1700 -U baseuser
install -d -m 0700 -o deskuser -g deskuser /home/deskuser

spawn-fcgi -n -s "$run/dorlane.sock" -M 0660 -G www-data -- "$run/bin/dorlane" >/dev/null 2>"$run/service.log" &
service=$!
spawn-fcgi -n -s "$run/minimal.sock" -M 0660 -G www-data -- "$bin/minimal_responder" >/dev/null &
minimal=$!
spawn-fcgi -n -s "$run/detach.sock" -M 0660 -G www-data -- "$bin/minimal_responder" --detach >/dev/null &
detach=$!
trap 'kill -INT $service 2>/dev/null; kill -TERM $minimal $detach 2>/dev/null; wait; leave_private_cgroup' EXIT
for _ in $(seq 100); do [[ -S "$run/dorlane.sock" && -S "$run/minimal.sock" && -S "$run/detach.sock" ]] && break; sleep 0.05; done

fcgi() {  # fcgi SOCKET BODY: one call straight over FastCGI, printing the JSON
  printf '%s' "$2" > "$run/body"
  env -i REQUEST_METHOD=POST CONTENT_LENGTH=${#2} cgi-fcgi -bind -connect "$1" < "$run/body" | tail -n 1
}
fcgi "$run/dorlane.sock" '{"method":"start","params":{"app":"sleeper","name":"s","user":"loaduser"}}' >/dev/null

status='{"method":"status","params":{"name":"s"},"id":1}'
upload='{"method":"uploadLab","id":1}'
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "## Request throughput ($seconds s per run)"
echo
echo "The minimal responder runs libfcgi's classic loop, whose close waits for the peer to close first; the one"
echo "closing at once (\`--detach\`) closes as dorlane does on its Unix socket and is the like-for-like bound."
echo
echo "| path | call | dorlane req/s | minimal responder req/s | ratio | closing at once req/s | ratio | failed (dorlane/minimal/at once) |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
wrk_run() {  # wrk_run SOCKET BODY -> "REQS FAILED"
  start_lighttpd "$run" "$1" >/dev/null 2>&1
  local out
  out=$(BODY="$2" wrk -t2 -c8 -d"${seconds}s" -s "$root/bench/post.lua" http://127.0.0.1:8080/dorlane)
  kill -TERM "$lighttpd_pid"; wait "$lighttpd_pid" 2>/dev/null || true
  local reqs failed
  reqs=$(awk '/Requests\/sec/ { print $2 }' <<<"$out")
  failed=$(awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 } END { print n + 0 }' <<<"$out")
  echo "$reqs $failed"
}
for call in status upload; do
  body=$status; [[ $call == upload ]] && body=$upload
  read -r d df < <(wrk_run "$run/dorlane.sock" "$body")
  read -r m mf < <(wrk_run "$run/minimal.sock" "$body")
  read -r a af < <(wrk_run "$run/detach.sock" "$body")
  echo "| lighttpd + wrk | $call | $d | $m | $(ratio "$d" "$m") | $a | $(ratio "$d" "$a") | $df / $mf / $af |"
done
for call in status upload; do
  body=$status; [[ $call == upload ]] && body=$upload
  d=$("$bin/fcgi_load" "$run/dorlane.sock" "$seconds" 4 "$body")
  m=$("$bin/fcgi_load" "$run/minimal.sock" "$seconds" 4 "$body")
  a=$("$bin/fcgi_load" "$run/detach.sock" "$seconds" 4 "$body")
  echo "| FastCGI direct | $call | ${d%% *} | ${m%% *} | $(ratio "${d%% *}" "${m%% *}") | ${a%% *} | $(ratio "${d%% *}" "${a%% *}") | ${d##*, } / ${m##*, } / ${a##*, } |"
done
echo

echo "## Time to a ready desktop (xvfb-desktop), stop latency"
echo
echo "| run | start to X socket (ms) | Xvfb alone to X socket (ms) | overhead (ms) | stop to last process gone (ms) |"
echo "| --- | --- | --- | --- | --- |"
start_lighttpd "$run" "$run/dorlane.sock" >/dev/null 2>&1
for i in 1 2 3 4 5; do
  n=$((30 + i)); b=$((60 + i))
  printf '{"method":"start","params":{"app":"xvfb-desktop","name":"d%s","user":"deskuser","number":%s}}' "$i" "$n" > "$run/start-$i"
  started=$("$bin/stopwatch" until-exists "/tmp/.X11-unix/X$n" -- /usr/bin/curl -s -o /dev/null -X POST \
    --data-binary "@$run/start-$i" http://127.0.0.1:8080/dorlane)
  alone=$("$bin/stopwatch" until-exists "/tmp/.X11-unix/X$b" -- /usr/bin/setpriv --reuid 1700 --regid 1700 \
    --clear-groups /usr/bin/Xvfb ":$b" -noreset -screen 0 1920x1200x24 -nolisten tcp)
  pkill -TERM -f "Xvfb :$b " || true
  # Let the desktop settle (twm and xterm up) before stopping it.
  for _ in $(seq 100); do
    env -i DISPLAY=":$n" XAUTHORITY=/home/deskuser/.Xauthority xwininfo -root -tree 2>/dev/null |
      grep -q "Desktop :$n" && break
    sleep 0.05
  done
  printf '{"method":"stop","params":{"name":"d%s"}}' "$i" > "$run/stop-$i"
  stopped=$("$bin/stopwatch" until-no-process 1600 -- /usr/bin/curl -s -o /dev/null -X POST \
    --data-binary "@$run/stop-$i" http://127.0.0.1:8080/dorlane)
  echo "| $i | $started | $alone | $(awk -v a="$started" -v b="$alone" 'BEGIN { printf "%.1f", a - b }') | $stopped |"
  sleep 0.2
done
kill -TERM "$lighttpd_pid" 2>/dev/null || true
echo

echo "## Simultaneous starts through lighttpd"
echo
start_lighttpd "$run" "$run/dorlane.sock" >/dev/null 2>&1
read -r one all calls p50 p99 < <("$bin/storm" 8080 32 loaduser sleeper 2>/dev/null)
kill -TERM "$lighttpd_pid" 2>/dev/null || true
echo "| one start alone (s) | 32 starts at once, until all answered (s) | ratio | status calls during the storm | p50 (ms) | p99 (ms) |"
echo "| --- | --- | --- | --- | --- | --- |"
echo "| $one | $all | $(ratio "$all" "$one") | $calls | $p50 | $p99 |"
echo

echo "## Memory"
echo
runner=$(fcgi "$run/dorlane.sock" "$status" | sed -n 's/.*"pid":\([0-9]*\).*/\1/p')
echo "- session runner (supervising one application): $(ps -o rss= -p "$runner" | tr -d ' ') KiB resident"
echo "- service, idle with one session: $(ps -o rss= -p "$service" | tr -d ' ') KiB resident"
echo "- registry: $("$bin/registry_memory")"
echo

echo "## Display allocation"
echo
echo '```'
"$bin/allocate_display_bench" --benchmark_min_time=0.2 2>&1 | grep -E '^BM_|^-|Benchmark|BigO|RMS'
echo '```'

#!/usr/bin/env bash
# How many desktops this host carries: sessions of the xvnc-desktop example
# (Xvnc, twm, xterm), each for a user of its own, started through lighttpd
# in waves of 32 at once until TARGET run or a start fails; then the memory
# of each session (the proportional set size of every process in its
# cgroup), the service's own, "status" and "list" latency through lighttpd
# with all of them registered, and the kill-all of all of them. Prints
# Markdown. Usage: sudo bench/capacity.sh [TARGET] (default 200)
set -euo pipefail

cd "$(dirname "$0")/.."
target=${1:-200}
source bench/enter.sh
bench_enter "$0" "$@"
bench_private /tmp/.dorlane-bench

for i in $(seq "$target"); do
  useradd -m -s /usr/sbin/nologin -u $((4000 + i)) -U "cap$i"
done
start_service "$run" "$run/dorlane.sock" >"$run/service.out" 2>"$run/service.log"
service=$service_pid
trap '[[ -n $service ]] && kill -INT $service 2>/dev/null; kill -TERM ${lighttpd_pid:-} 2>/dev/null; wait; leave_private_cgroup' EXIT
start_lighttpd "$run" "$run/dorlane.sock" >/dev/null 2>&1
url=http://127.0.0.1:8080/dorlane

now_ms() { date +%s%3N; }
echo "### Waves of 32 starts at once (xvnc-desktop)"
echo
echo "| wave | sessions after it | starts that failed | wave time (s) |"
echo "| --- | --- | --- | --- |"
started=0
failed=0
wave=0
while ((started < target && failed == 0)); do
  wave=$((wave + 1))
  last=$((started + 32 > target ? target : started + 32))
  begin=$(now_ms)
  calls=()
  for i in $(seq $((started + 1)) "$last"); do
    curl -s -X POST --data "{\"method\":\"start\",\"params\":{\"app\":\"xvnc-desktop\",\"name\":\"c$i\",\"user\":\"cap$i\"}}" \
      "$url" > "$run/reply-$i" &
    calls+=($!)
  done
  wait "${calls[@]}" || true
  end=$(now_ms)
  for i in $(seq $((started + 1)) "$last"); do
    grep -q '"number"' "$run/reply-$i" || { failed=$((failed + 1)); echo "start c$i: $(cat "$run/reply-$i")" >&2; }
  done
  started=$last
  running=$(curl -s -X POST --data '{"method":"list"}' "$url" | grep -o '"name"' | wc -l)
  echo "| $wave | $running | $failed | $(awk -v a="$begin" -v b="$end" 'BEGIN { printf "%.2f", (b - a) / 1000 }') |"
done
echo

# Memory: the proportional set size of every process of each session's
# cgroup, summed per session; the service's own beside it.
pss_kib() {  # pss_kib PID...: the summed Pss of the processes, in KiB
  local total=0 pid value
  for pid in "$@"; do
    value=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}
sleep 5  # the desktops settle
# The sessions' cgroups lie below the service's own.
sessions_root=$(sed -n 's/^0:://p' "/proc/$service/cgroup")
mount=$(findmnt -n -t cgroup2 -o TARGET | head -n 1)
per_session=()
for cg in "$mount${sessions_root%/}"/session-*/; do
  mapfile -t pids < "$cg/cgroup.procs"
  ((${#pids[@]})) || continue
  per_session+=("$(pss_kib "${pids[@]}")")
done
sorted=$(printf '%s\n' "${per_session[@]}" | sort -n)
count=${#per_session[@]}
median=$(sed -n "$(((count + 1) / 2))p" <<<"$sorted")
max=$(tail -n 1 <<<"$sorted")
sum=$(awk '{ s += $1 } END { print s }' <<<"$sorted")
service_pss=$(pss_kib "$service")
service_rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$service/status")
echo "### Memory with $started sessions"
echo
echo "| what | value |"
echo "| --- | --- |"
echo "| sessions measured (one cgroup each) | $count |"
echo "| per session, proportional set size of all its processes: median / max | $(awk -v k="$median" 'BEGIN { printf "%.1f", k / 1024 }') MiB / $(awk -v k="$max" 'BEGIN { printf "%.1f", k / 1024 }') MiB |"
echo "| all sessions together | $(awk -v k="$sum" 'BEGIN { printf "%.0f", k / 1024 }') MiB |"
echo "| the service itself, PSS / RSS | $(awk -v k="$service_pss" 'BEGIN { printf "%.1f", k / 1024 }') MiB / $(awk -v k="$service_rss" 'BEGIN { printf "%.1f", k / 1024 }') MiB |"
echo "| MemAvailable left | $(awk '/^MemAvailable:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) |"
echo

echo "### Calls with $started sessions registered (through lighttpd, one connection, 10 s each)"
echo
echo "| call | requests/s | p50 (ms) | p99 (ms) |"
echo "| --- | --- | --- | --- |"
for call in status list; do
  if [[ $call == status ]]; then body='{"method":"status","params":{"name":"c1"}}'; else body='{"method":"list"}'; fi
  out=$(BODY="$body" wrk -t1 -c1 -d10s --latency -s "$root/bench/post.lua" "$url")
  rate=$(awk '/Requests\/sec/ { print $2 }' <<<"$out")
  p50=$(awk '$1 == "50%" { print $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  echo "| $call | $rate | $p50 | $p99 |"
done
echo
echo "(wrk prints its latencies with their unit.)"
echo

echo "### The kill-all of $started sessions"
echo
uids=$(seq -s, 4001 $((4000 + target)))
busy_before=$(awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $5 + $6 }' /proc/stat)
# With PROFILE=1 the whole machine is sampled meanwhile, and the CPU time is
# shown by program.
[[ ${PROFILE:-} == 1 ]] && { perf record -a -F 499 -o "$run/perf.data" -- sleep 12 >/dev/null 2>&1 & }
sleep 0.5
begin=$(now_ms)
kill -INT "$service"
wait "$service" 2>/dev/null || true
ended=$(now_ms)
left=0
for _ in $(seq 200); do
  left=$(pgrep -c -u "$uids" || true)
  ((left == 0)) && break
  sleep 0.05
done
gone=$(now_ms)
busy_after=$(awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $5 + $6 }' /proc/stat)
cpu_busy=$(awk -v b="$busy_before" -v a="$busy_after" 'BEGIN { split(b, x, " "); split(a, y, " ");
  printf "%.0f%%", 100 * (y[1] - x[1]) / ((y[1] - x[1]) + (y[2] - x[2])) }')
echo "| from SIGINT to | seconds |"
echo "| --- | --- |"
echo "| the service's exit | $(awk -v a="$begin" -v b="$ended" 'BEGIN { printf "%.2f", (b - a) / 1000 }') |"
echo "| the last session process gone ($left left) | $(awk -v a="$begin" -v b="$gone" 'BEGIN { printf "%.2f", (b - a) / 1000 }') |"
echo
echo "Both processors were busy $cpu_busy of that time."
if [[ ${PROFILE:-} == 1 ]]; then
  wait %% 2>/dev/null || sleep 12
  echo
  echo '```'
  perf report -i "$run/perf.data" --sort comm --stdio 2>/dev/null | grep -v '^#' | grep -v '^$' | head -15
  echo '```'
fi
service=

#!/usr/bin/env bash
# The kill-all: how long a service with N sessions, each of which left a
# program behind that quit its process group and ignores SIGTERM (only the
# session's cgroup can end it), takes from SIGINT to its exit. (A program
# that ignores SIGTERM in the group its runner started it in is the
# runner's: it gets SIGKILL after the runner's own 5 s.) Prints
# Markdown. Usage: sudo bench/shutdown.sh [N...] (default 1 5 20)
set -euo pipefail

cd "$(dirname "$0")/.."
source bench/enter.sh
bench_enter "$0" "$@"

bench_private /tmp/.dorlane-bench
counts=("$@")
((${#counts[@]})) || counts=(1 5 20)

useradd -M -s /usr/sbin/nologin -u 1800 -U stubborn
cat > "$run/escape.sh" <<'SCRIPT'
setsid /bin/sh -c "trap '' TERM; exec /bin/sleep 100000" &
exec /bin/sleep 100000
SCRIPT
chmod 0644 "$run/escape.sh"
echo '{"app": "escaper"}' > /etc/dorlane/sessions/escaping.conf
echo "{\"title\": \"E\", \"binary\": \"/bin/sh\", \"params\": [\"$run/escape.sh\"]}" > /etc/dorlane/apps/escaper.conf

fcgi() {  # fcgi SOCKET BODY: one call straight over FastCGI, printing the JSON; calls may overlap
  local body
  body=$(mktemp "$run/body.XXXXXX")
  printf '%s' "$2" > "$body"
  env -i REQUEST_METHOD=POST CONTENT_LENGTH=${#2} cgi-fcgi -bind -connect "$1" < "$body" | tail -n 1
  rm -f "$body"
}

echo "## Kill-all of sessions whose programs ignore SIGTERM"
echo
echo "| sessions | processes left behind | SIGINT to the service's exit (s) | processes left after |"
echo "| --- | --- | --- | --- |"
for n in "${counts[@]}"; do
  spawn-fcgi -n -s "$run/dorlane.sock" -M 0660 -- "$run/bin/dorlane" >/dev/null 2>"$run/service.log" &
  service=$!
  for _ in $(seq 100); do [[ -S "$run/dorlane.sock" ]] && break; sleep 0.05; done
  starts=()
  for i in $(seq "$n"); do
    fcgi "$run/dorlane.sock" "{\"method\":\"start\",\"params\":{\"app\":\"escaping\",\"name\":\"e$i\",\"user\":\"stubborn\"}}" >/dev/null &
    starts+=($!)
  done
  wait "${starts[@]}"
  # Two sleeps a session: the escaper's own, and the one that left its group.
  for _ in $(seq 200); do (($(pgrep -c -u 1800 -x sleep || true) >= 2 * n)) && break; sleep 0.05; done
  left_behind=$(pgrep -c -u 1800 -x sleep || true)
  begin=$(date +%s.%N)
  kill -INT "$service"
  wait "$service" || true
  end=$(date +%s.%N)
  echo "| $n | $left_behind | $(awk -v a="$begin" -v b="$end" 'BEGIN { printf "%.2f", b - a }') | $(pgrep -c -u 1800 || true) |"
  rm -f "$run/dorlane.sock"
done

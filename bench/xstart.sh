#!/usr/bin/env bash
# A desktop ready in milliseconds: from a start call (a client already
# running and connected to the service's socket) to the X server's socket,
# to the first window shown (twm's frame) and to the terminal's window, for
# the xvfb-desktop example; beside the X server started alone, and the same
# three programs started by hand, in the same run, alternating. Prints
# Markdown. Usage: sudo bench/xstart.sh [RUNS]
set -euo pipefail

cd "$(dirname "$0")/.."
runs=${1:-10}
source bench/enter.sh
bench_enter "$0" "$@"
bench_private /tmp/.dorlane-bench

useradd -M -s /usr/sbin/nologin -u 1600 -U deskuser
useradd -M -s /usr/sbin/nologin -u 1700 -U baseuser
install -d -m 0700 -o deskuser -g deskuser /home/deskuser
install -d -m 0700 -o baseuser -g baseuser /home/baseuser

start_service "$run" "$run/dorlane.sock" >/dev/null 2>"$run/service.log"
service=$service_pid
trap 'kill -INT $service 2>/dev/null; wait; leave_private_cgroup' EXIT

fcgi() {  # fcgi BODY: one call straight over FastCGI, printing the JSON
  printf '%s' "$1" > "$run/body"
  env -i REQUEST_METHOD=POST CONTENT_LENGTH=${#1} cgi-fcgi -bind -connect "$run/dorlane.sock" < "$run/body" |
    tail -n 1
}
gone() {  # gone UID: waits until no process of UID is left
  for _ in $(seq 400); do pgrep -u "$1" >/dev/null || return 0; sleep 0.025; done
}

echo "| run | service: X socket (ms) | first window (ms) | terminal (ms) | Xvfb alone: X socket (ms) | by hand: X socket (ms) | first window (ms) | terminal (ms) |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
for i in $(seq "$runs"); do
  n=$((30 + i)); b=$((60 + i)); a=$((90 + i))
  printf '{"method":"start","params":{"app":"xvfb-desktop","name":"d%s","user":"deskuser","number":%s}}' "$i" "$n" \
    > "$run/start-$i"
  read -r s_socket s_window s_terminal < <(XAUTHORITY=/home/deskuser/.Xauthority \
    "$bin/desktop_clock" service "$run/dorlane.sock" "$run/start-$i" "$n" "Desktop :$n")
  fcgi "{\"method\":\"stop\",\"params\":{\"name\":\"d$i\"}}" >/dev/null
  gone 1600
  alone=$("$bin/stopwatch" until-exists "/tmp/.X11-unix/X$a" -- /usr/bin/setpriv --reuid 1700 --regid 1700 \
    --clear-groups /usr/bin/Xvfb ":$a" -noreset -screen 0 1920x1200x24 -nolisten tcp)
  pkill -TERM -f "Xvfb :$a " || true
  gone 1700
  read -r h_socket h_window h_terminal < <("$bin/desktop_clock" hand "$b" "Desktop :$b" 1700 \
    -- /usr/bin/Xvfb ":$b" -noreset -screen 0 1920x1200x24 -nolisten tcp \
    -- /usr/bin/env -i DISPLAY=":$b" HOME=/home/baseuser PATH=/usr/bin:/bin /usr/bin/twm \
    -- /usr/bin/env -i DISPLAY=":$b" HOME=/home/baseuser PATH=/usr/bin:/bin /usr/bin/xterm -title "Desktop :$b" \
       -geometry 100x30+40+40)
  gone 1700
  echo "| $i | $s_socket | $s_window | $s_terminal | $alone | $h_socket | $h_window | $h_terminal |"
done

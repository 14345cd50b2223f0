#!/usr/bin/env bash
# What the identity mode costs a call: "status" through lighttpd with wrk,
# against the minimal responder that closes at once (the like-for-like
# baseline), once with the mode off and no authentication in front, once
# with the mode on and lighttpd's mod_auth (HTTP basic, a password file) in
# front of both. Prints Markdown. Usage: sudo bench/identity.sh [SECONDS]
set -euo pipefail

cd "$(dirname "$0")/.."
seconds=${1:-10}
source bench/enter.sh
bench_enter "$0" "$@"
bench_private /tmp/.dorlane-bench

bench_sleeper
printf 'loaduser:load-secret\n' > "$run/persons"
chown root:www-data "$run/persons"
chmod 0640 "$run/persons"
conf=/etc/dorlane/dorlane.conf
cp "$conf" "$run/dorlane.conf.off"

spawn-fcgi -n -s "$run/detach.sock" -M 0660 -G www-data -- "$bin/minimal_responder" --detach >/dev/null &
detach=$!
service=
trap 'kill -INT $service 2>/dev/null; kill -TERM $detach 2>/dev/null; wait; leave_private_cgroup' EXIT

fcgi() {  # fcgi BODY: one call straight over FastCGI as root (the administrator), printing the JSON
  printf '%s' "$1" > "$run/body"
  env -i REQUEST_METHOD=POST CONTENT_TYPE=application/json CONTENT_LENGTH=${#1} cgi-fcgi -bind -connect "$run/dorlane.sock" < "$run/body" |
    tail -n 1
}
start_service() {  # start_service CONFIG: the service with that configuration and one session of loaduser
  cp "$1" "$conf"
  rm -f "$run/dorlane.sock"
  spawn-fcgi -n -s "$run/dorlane.sock" -M 0660 -G www-data -- "$run/bin/dorlane" >/dev/null 2>"$run/service.log" &
  service=$!
  for _ in $(seq 100); do [[ -S "$run/dorlane.sock" && -S "$run/detach.sock" ]] && break; sleep 0.05; done
}
stop_service() { kill -INT "$service"; wait "$service" 2>/dev/null || true; service=; }
wrk_run() {  # wrk_run SOCKET [auth]: status req/s through lighttpd
  start_lighttpd "$run" "$1" ${2:-} >/dev/null 2>&1
  local headers=()
  [[ -n ${2:-} ]] && headers=(-H "Authorization: Basic $(printf 'loaduser:load-secret' | base64)")
  local out
  out=$(BODY="$status" wrk -t2 -c8 -d"${seconds}s" -s "$root/bench/post.lua" "${headers[@]}" \
    http://127.0.0.1:8080/dorlane)
  kill -TERM "$lighttpd_pid"; wait "$lighttpd_pid" 2>/dev/null || true
  awk '/Requests\/sec/ { r = $2 } /Non-2xx/ { f += $NF } END { printf "%s %d\n", r, f }' <<<"$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "## The identity mode: \"status\" through lighttpd ($seconds s per run)"
echo
echo "| mode | in front | dorlane req/s | closing at once req/s | ratio | failed (dorlane/at once) |"
echo "| --- | --- | --- | --- | --- | --- |"

start_service "$run/dorlane.conf.off"
fcgi '{"method":"start","params":{"app":"sleeper","name":"s","user":"loaduser"}}' >/dev/null
status='{"method":"status","params":{"name":"s"},"id":1}'
read -r d df < <(wrk_run "$run/dorlane.sock")
read -r a af < <(wrk_run "$run/detach.sock")
echo "| off | lighttpd | $d | $a | $(ratio "$d" "$a") | $df / $af |"
stop_service

sed 's/^{/{\n  "identity": "remote_user",/' "$run/dorlane.conf.off" > "$run/dorlane.conf.on"
start_service "$run/dorlane.conf.on"
# Started by the administrator in the person's name: the person calls it "s".
fcgi '{"method":"start","params":{"app":"sleeper","name":"loaduser/s","user":"loaduser"}}' >/dev/null
read -r d df < <(wrk_run "$run/dorlane.sock" auth)
read -r a af < <(wrk_run "$run/detach.sock" auth)
echo "| remote_user | lighttpd + mod_auth | $d | $a | $(ratio "$d" "$a") | $df / $af |"
echo
start_lighttpd "$run" "$run/dorlane.sock" auth >/dev/null 2>&1
echo "What the person's \"status\" answers: $(curl -s -u loaduser:load-secret -H "Content-Type: application/json" --data "$status" http://127.0.0.1:8080/dorlane)"
kill -TERM "$lighttpd_pid"; wait "$lighttpd_pid" 2>/dev/null || true

#!/usr/bin/env bash
# "status" through each web server with its shipped snippet (lighttpd,
# nginx, Apache), to the service in the identity mode and to the minimal
# responder (closing at once, framed as the service is for that server)
# behind the same server and login, wrk for SECONDS each. Prints Markdown.
# Usage: sudo bench/web.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
source bench/enter.sh
bench_enter "$0" "$@"
bench_private /tmp/.dorlane-bench
bench_sleeper
install -d -m 0755 "$run/log" "$run/share/dorlane/www/desktops"
install -m 0644 dist/www/desktops/* "$run/share/dorlane/www/desktops/"
# The bench's person, with a cheap password hash ({SHA}, which all three
# servers read): the benchmark is about the path, not the hash. Never use
# it for real logins.
useradd -M -s /usr/sbin/nologin -u 1800 -U benchp
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
echo "benchp:{SHA}$(printf '%s' "$password" | openssl dgst -binary -sha1 | base64)" > /etc/dorlane/web-passwords
chown root:www-data /etc/dorlane/web-passwords
chmod 0640 /etc/dorlane/web-passwords
auth="Basic $(printf 'benchp:%s' "$password" | base64)"
body='{"method":"status","params":{"name":"s"},"id":1}'
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
conf=$(cat /etc/dorlane/dorlane.conf)

echo "| web server | dorlane req/s | minimal responder req/s | ratio | failed (dorlane/minimal) |"
echo "| --- | --- | --- | --- | --- |"
for server in lighttpd nginx apache2; do
  framing='' flag=''
  if [[ $server != lighttpd ]]; then framing='"http_framing": "cgi",' flag=--cgi; fi
  sed "s/^{/{\n  \"identity\": \"remote_user\", $framing/" <<<"$conf" > /etc/dorlane/dorlane.conf
  spawn-fcgi -n -s "$run/dorlane.sock" -M 0660 -G www-data -- "$run/bin/dorlane" >/dev/null 2>"$run/log/service.log" &
  service=$!
  spawn-fcgi -n -s "$run/minimal.sock" -M 0660 -G www-data -- "$bin/minimal_responder" --detach $flag >/dev/null &
  minimal=$!
  for _ in $(seq 100); do [[ -S "$run/dorlane.sock" && -S "$run/minimal.sock" ]] && break; sleep 0.05; done
  results=()
  for socket in "$run/dorlane.sock" "$run/minimal.sock"; do
    if [[ $server == lighttpd ]]; then
      start_lighttpd "$run" "$socket" viewer >/dev/null 2>&1
      web=$lighttpd_pid
    else
      bash scripts/front.sh "$server" "$run/$server" "$socket" "$run/share/dorlane/www/desktops" 2>>"$run/log/$server.log" &
      web=$!
      for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.1; done
    fi
    curl -s -o /dev/null -u "benchp:$password" -H 'Content-Type: application/json' \
      --data '{"method":"start","params":{"app":"sleeper","name":"s"}}' http://127.0.0.1:8080/dorlane
    # What each call answers, once: the person's own session, or the
    # responder's fixed reply.
    curl -s -u "benchp:$password" -H 'Content-Type: application/json' --data "$body" \
      http://127.0.0.1:8080/dorlane | head -c 200 >&2
    echo " ($server, ${socket##*/})" >&2
    out=$(AUTH=$auth BODY=$body wrk -t2 -c8 -d"${seconds}s" -s bench/post.lua http://127.0.0.1:8080/dorlane)
    kill -TERM "$web"; wait "$web" 2>/dev/null || true
    reqs=$(awk '/Requests\/sec/ { print $2 }' <<<"$out")
    failed=$(awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 } END { print n + 0 }' <<<"$out")
    results+=("$reqs" "$failed")
  done
  kill -INT "$service"; kill -TERM "$minimal"; wait "$service" "$minimal" 2>/dev/null || true
  echo "| $server | ${results[0]} | ${results[2]} | $(ratio "${results[0]}" "${results[2]}") | ${results[1]} / ${results[3]} |"
done

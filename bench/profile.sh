#!/usr/bin/env bash
# Per-request cost of one "status" and one "uploadLab": instructions
# (callgrind, counted, so repeatable on a busy machine) and system calls
# (strace -c), for dorlane and for both minimal responders, over FastCGI
# directly. Each figure is the difference between a run of 1200 and a run
# of 200 requests, divided by 1000, so start-up and exit drop out. Prints
# Markdown. With PROFILE_KEEP=DIR the callgrind files of the 1200-request
# runs are kept there, for callgrind_annotate. Usage: sudo bench/profile.sh
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/enter.sh
bench_enter "$0" "$@"

bench_private /tmp/.dorlane-profile
bench_sleeper
status='{"method":"status","params":{"name":"s"},"id":1}'
cp /etc/dorlane/dorlane.conf "$run/dorlane.conf.off"
sed 's/^{/{\n  "identity": "remote_user",/' "$run/dorlane.conf.off" > "$run/dorlane.conf.on"
upload='{"method":"uploadLab","id":1}'

# measure TOOL SERVER BODY COUNT: runs SERVER under TOOL (callgrind or
# strace) for COUNT requests and prints the instructions or system calls.
measure() {
  local tool=$1 server=$2 body=$3 count=$4 out=$run/out.$RANDOM
  local sock=$run/p.sock command
  cp "$run/dorlane.conf.off" /etc/dorlane/dorlane.conf
  local client=("$bin/fcgi_load")
  case $server in
    dorlane) command=("$run/bin/dorlane") ;;
    dorlane-person)
      # The identity mode, the call as lighttpd makes it for an
      # authenticated person: from www-data, with REMOTE_USER.
      command=("$run/bin/dorlane")
      cp "$run/dorlane.conf.on" /etc/dorlane/dorlane.conf
      client=(/usr/bin/setpriv --reuid 33 --regid 33 --clear-groups /usr/bin/env REMOTE_USER=loaduser "$bin/fcgi_load")
      ;;
    minimal) command=("$bin/minimal_responder") ;;
    minimal-detach) command=("$bin/minimal_responder" --detach) ;;
  esac
  case $tool in
    callgrind) command=(/usr/bin/valgrind -q --tool=callgrind --callgrind-out-file="$out" "${command[@]}") ;;
    strace) command=(/usr/bin/strace -f -c -o "$out" "${command[@]}") ;;
  esac
  rm -f "$sock"
  spawn-fcgi -n -s "$sock" -M 0660 -G www-data -- "${command[@]}" >/dev/null 2>"$run/server.err" &
  local pid=$!
  for _ in $(seq 200); do [[ -S $sock ]] && break; sleep 0.05; done
  if [[ $server == dorlane* ]]; then
    # As root (the administrator in either mode), in the person's name: the
    # person calls it "s", the administrator "loaduser/s".
    local name=s
    [[ $server == dorlane-person ]] && name=loaduser/s
    printf '{"method":"start","params":{"app":"sleeper","name":"%s","user":"loaduser"}}' "$name" > "$run/start"
    env -i REQUEST_METHOD=POST CONTENT_TYPE=application/json CONTENT_LENGTH="$(stat -c %s "$run/start")" cgi-fcgi -bind -connect "$sock" \
      < "$run/start" >/dev/null
  fi
  "${client[@]}" "$sock" 0 1 "$body" "$count" >/dev/null
  # Under strace the server is strace's child: it is the one to stop.
  local target=$pid
  [[ $tool == strace ]] && target=$(pgrep -P "$pid" | head -n 1)
  kill -TERM "$target" 2>/dev/null || cat "$run/server.err" >&2
  wait "$pid" 2>/dev/null || true
  if [[ -n ${PROFILE_KEEP:-} && $tool == callgrind && $count == 1200 ]]; then
    mkdir -p "$PROFILE_KEEP" && cp "$out" "$PROFILE_KEEP/callgrind.$server.$RANDOM"
  fi
  case $tool in
    callgrind) awk '/^(summary|totals):/ { print $2; exit }' "$out" ;;
    strace) awk '$NF == "total" { print $(NF-2) }' "$out" ;;
  esac
}

per_request() {  # per_request TOOL SERVER BODY
  local small large
  small=$(measure "$1" "$2" "$3" 200)
  large=$(measure "$1" "$2" "$3" 1200)
  awk -v a="$small" -v b="$large" 'BEGIN { printf "%.0f", (b - a) / 1000 }'
}

echo "| server | call | instructions per request | system calls per request |"
echo "| --- | --- | --- | --- |"
for server in dorlane dorlane-person minimal minimal-detach; do
  for call in status upload; do
    body=$status; [[ $call == upload ]] && body=$upload
    [[ $server != dorlane* && $call == status ]] && continue
    echo "| $server | $call | $(per_request callgrind "$server" "$body") | $(per_request strace "$server" "$body") |"
  done
done

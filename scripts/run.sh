#!/usr/bin/env bash
# Builds dorlane and runs the whole stack on this machine: lighttpd on
# 127.0.0.1:8080 in front of the service, serving the people's page and the
# browser viewer behind a login, the viewer's bridge, the example desktops,
# user creation on, and a demo person "demo" with a generated password and a
# first desktop, with a screenshot of it and the address of the page.
# Everything runs in private mount and pid namespaces: the host's /etc, /tmp,
# /home and user accounts stay untouched, and Ctrl-C ends every process.
#   scripts/run.sh [--web lighttpd|nginx|apache2]   (lighttpd by default)
set -euo pipefail
source "$(dirname "$0")/as-root.sh"
as_root "$@"
cd "$(dirname "$0")/.."
front=lighttpd
if [[ ${1:-} == --web ]]; then
  front=${2:-}
  case $front in
    lighttpd | nginx | apache2) ;;
    *) echo "usage: scripts/run.sh [--web lighttpd|nginx|apache2]" >&2; exit 2 ;;
  esac
fi

if [[ "${DORLANE_RUN_INSIDE:-}" != 1 ]]; then
  bash scripts/install-deps.sh
  cmake -S . -B build >/dev/null
  cmake --build build -j "$(nproc)" --target dorlane dorlane-xserver dorlane-screenshot
  export DORLANE_RUN_INSIDE=1
  exec unshare --mount --pid --fork --mount-proc --kill-child=SIGTERM -- "$0" "$@"
fi

# From here on, mounts and processes are private to this script.
source scripts/sandbox.sh
run=/tmp/.dorlane-run
private_host "$run"
private_cgroup
# The demo creates its users; displays from 20 up stay clear of any X server
# the host itself runs.
# The demo's viewer tickets wait 10 minutes for their one use (60 s by default).
# The service acts for the person lighttpd has authenticated.
sed -i -e 's/"create_user": false/"create_user": true,\n  "identity": "remote_user"/' \
  -e 's/"session_min": 1,/"session_min": 20,/' \
  -e 's/"debug": false,/"debug": false,\n  "viewer_ticket_seconds": 600,/' /etc/dorlane/dorlane.conf
# The demo person: an account of the host, and a login made up afresh each run.
useradd -m -u 1500 -s /bin/bash demo
web_login demo
password=$web_password
# An administrator too, to try the overview of every person's desktops.
useradd -m -u 1501 -s /bin/bash admin
web_login admin more
admin_password=$web_password
sed -i 's/^{/{\n  "admins": ["admin"],/' /etc/dorlane/dorlane.conf

# nginx and Apache take an answer's status only from a CGI Status: header.
if [[ $front != lighttpd ]]; then
  sed -i 's/^{/{\n  "http_framing": "cgi",/' /etc/dorlane/dorlane.conf
fi

socket=$run/dorlane.sock
start_service "$run" "$socket"
service=$service_pid
if [[ $front == lighttpd ]]; then
  start_lighttpd "$run" "$socket" viewer
  web=$lighttpd_pid
else
  install -d -m 0755 "$run/share/dorlane/www/desktops" "$run/log"
  install -m 0644 "$root"/dist/www/desktops/* "$run/share/dorlane/www/desktops/"
  bash scripts/front.sh "$front" "$run/$front" "$socket" "$run/share/dorlane/www/desktops" 2>"$run/log/$front.log" &
  web=$!
  for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.1; done
fi
start_bridge "$run"
bridge=$bridge_pid

stop() {
  trap - EXIT INT TERM
  echo "Stopping..."
  kill -INT "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
  kill -TERM "$web" "$bridge" 2>/dev/null || true
  wait "$web" "$bridge" 2>/dev/null || true
  leave_private_cgroup
}
trap stop EXIT
trap 'exit 0' INT TERM

url=http://127.0.0.1:8080/dorlane

call() { curl -s -u "demo:$password" -H 'Content-Type: application/json' -X POST --data "$1" "$url"; echo; }
echo "Starting a desktop for the user demo:"
reply=$(call '{"method":"start","id":1,"params":{"app":"xvnc-desktop","name":"desktop-1"}}')
echo "  $reply"
number=$(sed -n 's/.*"number":\([0-9]*\).*/\1/p' <<<"$reply")
if [[ -n "$number" ]]; then
  for _ in $(seq 200); do
    env -i DISPLAY=":$number" XAUTHORITY=/home/demo/.Xauthority xwininfo -root -tree 2>/dev/null |
      grep -q "Desktop :$number" && break
    sleep 0.1
  done
  # The display admits only its user's cookie, root included.
  if env -i DISPLAY=":$number" XAUTHORITY=/home/demo/.Xauthority import -window root "$root/demo-desktop.png" \
    2>/dev/null; then
    keep_for_caller "$root/demo-desktop.png"
    echo "Screenshot of the desktop: $host_root/demo-desktop.png"
  fi
fi

cat <<MSG

Open the page in a browser on this machine and log in as demo, password $password:
  http://127.0.0.1:8080/desktops/
or as the administrator admin, password $admin_password, who sees every person's desktops.
dorlane is running behind $front on $url, in the identity mode; as demo:
  curl -s -u demo:$password -H 'Content-Type: application/json' -X POST --data '{"method":"desktops"}' $url
  curl -s -u demo:$password -H 'Content-Type: application/json' -X POST --data '{"method":"status","params":{"name":"desktop-1"}}' $url
  curl -s -u demo:$password -H 'Content-Type: application/json' -X POST --data '{"method":"setsize","params":{"name":"desktop-1","width":1600,"height":1000}}' $url
  curl -s -u demo:$password -H 'Content-Type: application/json' -X POST --data '{"method":"start","params":{"app":"xvfb-desktop","name":"two"}}' $url
  curl -s -u demo:$password -H 'Content-Type: application/json' -X POST --data '{"method":"stop","params":{"name":"desktop-1"}}' $url
The bridge's log: $run/log/viewer.log (inside the namespace; root's alone).
Ctrl-C stops the service, its sessions, the bridge and the web server.
MSG
wait "$service"

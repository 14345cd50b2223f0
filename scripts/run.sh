#!/usr/bin/env bash
# Builds dorlane and runs it for real: the service behind lighttpd on
# 127.0.0.1:8080, inside a private mount namespace so that the host's /etc,
# /tmp, /home and user accounts stay untouched. Ctrl-C ends everything.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${DORLANE_RUN_INSIDE:-}" != 1 ]]; then
  bash scripts/install-deps.sh
  cmake -S . -B build >/dev/null
  cmake --build build -j "$(nproc)" --target dorlane
  export DORLANE_RUN_INSIDE=1
  exec unshare --mount --propagation private --fork --kill-child=SIGTERM -- "$0" "$@"
fi

# From here on, mounts are private to this script and its children.
root=$(pwd)
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=0755 tmpfs /home
mkdir -m 0755 /tmp/.dorlane-run
cp -a /etc /tmp/.dorlane-run/etc
mount --bind /tmp/.dorlane-run/etc /etc
mkdir -m 1777 /tmp/.X11-unix

run=/tmp/.dorlane-run
install -d -m 0755 "$run/bin" "$run/www"
install -m 0755 "$root/build/dorlane" "$run/bin/dorlane"
rm -rf /etc/dorlane
install -d -m 0755 /etc/dorlane /etc/dorlane/sessions /etc/dorlane/apps
# Examples keep what is there; the demo turns user creation on.
cp -rn "$root/examples/etc/dorlane/." /etc/dorlane/
sed -e 's/"create_user": false/"create_user": true/' "$root/examples/etc/dorlane/dorlane.conf" > /etc/dorlane/dorlane.conf
if [[ -d "$root/examples/libexec" ]]; then
  install -d -m 0755 /usr/local/libexec/dorlane 2>/dev/null || true
fi

socket=$run/dorlane.sock
spawn-fcgi -n -s "$socket" -M 0660 -G www-data -- "$run/bin/dorlane" &
service=$!
cat > "$run/lighttpd.conf" <<CONF
server.document-root = "$run/www"
server.bind = "127.0.0.1"
server.port = 8080
server.username = "www-data"
server.groupname = "www-data"
server.modules = ("mod_fastcgi")
fastcgi.server = ("/dorlane" => (("socket" => "$socket", "check-local" => "disable")))
CONF
lighttpd -D -f "$run/lighttpd.conf" &
web=$!

stop() {
  kill -TERM "$web" 2>/dev/null || true
  kill -INT "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
  wait "$web" 2>/dev/null || true
}
trap stop EXIT
trap 'exit 0' INT TERM

for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.1; done
cat <<MSG

dorlane is running behind lighttpd on http://127.0.0.1:8080/dorlane
Try:
  curl -s -X POST --data '{"method":"uploadLab","id":1}' http://127.0.0.1:8080/dorlane
Ctrl-C stops the service, its sessions and the web server.
MSG
wait "$service"

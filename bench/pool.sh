#!/usr/bin/env bash
# A pool of three hosts behind HAProxy with the shipped configuration, on
# one machine (each host a set of namespaces of its own running the whole
# single-host stack, as the tests make them). Measures a call and a viewer
# handshake through HAProxy against the same host directly, the time to
# route a person around a host that stops answering, and how 100 new
# persons spread over the three hosts by the agents' weights. Prints
# Markdown. Usage: sudo bench/pool.sh [CALLS]
set -euo pipefail
cd "$(dirname "$0")/.."
calls=${1:-500}
if [[ "${DORLANE_BENCH_INSIDE:-}" != 1 ]]; then
  source scripts/as-root.sh
  as_root "$@"
  bash scripts/install-deps.sh >/dev/null
  cmake -S . -B build -DDORLANE_BENCH=ON >/dev/null
  cmake --build build -j "$(nproc)" >/dev/null
  export DORLANE_BENCH_INSIDE=1
  exec unshare --mount --pid --net --uts --fork --mount-proc --kill-child=SIGTERM -- "$0" "$@"
fi
ip link set lo up
source bench/enter.sh
bench_private /tmp/.dorlane-bench
pool=$run/pool
install -d -m 0755 "$pool" "$run/www" "$run/log" "$run/share/dorlane/python" "$run/share/dorlane/www/desktops"

# Every person with the same password, made up here.
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
hash=$(printf '%s\n' "$password" | openssl passwd -6 -stdin)
useradd -m -U -s /bin/bash alice
echo "alice:$hash" > /etc/dorlane/web-passwords
for i in $(seq 1 100); do
  useradd -M -U -s /usr/sbin/nologin "p$i"
  echo "p$i:$hash" >> /etc/dorlane/web-passwords
done
chown root:www-data /etc/dorlane/web-passwords
chmod 0640 /etc/dorlane/web-passwords
sed -i 's/^{/{\n  "identity": "remote_user",\n  "viewer_ticket_seconds": 600,/' /etc/dorlane/dorlane.conf

# What each host runs: the shipped snippet on :8080, the page, the bridge.
install -m 0644 dist/www/desktops/* "$run/share/dorlane/www/desktops/"
install -m 0755 dist/dorlane-viewer build/dorlanectl "$run/bin/"
install -m 0644 dist/websockify/dorlane_token.py "$run/share/dorlane/python/"
cat > "$pool/lighttpd.conf" <<CONF
server.document-root = "$run/www"
server.bind = "0.0.0.0"
server.port = 8080
server.username = "www-data"
server.groupname = "www-data"
$(sed -e "s#/usr/share/dorlane/www/#$run/share/dorlane/www/#" dist/lighttpd/50-dorlane.conf)
mimetype.assign = (".html" => "text/html", ".js" => "text/javascript", ".css" => "text/css",
  ".svg" => "image/svg+xml", ".png" => "image/png", ".json" => "application/json")
CONF
export POOL=$pool POOL_KEEP=$run DORLANE=$run/bin/dorlane DORLANECTL=$run/bin/dorlanectl BRIDGE=$run/bin/dorlane-viewer
trap 'kill -TERM ${haproxy_pid:-} 2>/dev/null; bash tests/pool/pool.sh down; leave_private_cgroup' EXIT
bash tests/pool/pool.sh up 3 >"$run/log/pool.log" 2>&1

# HAProxy as shipped, filled in for these hosts, with a statistics socket.
cp dist/haproxy/dorlane-hosts.json "$pool/"
sed -e 's#192\.0\.2\.11:80#10.78.0.2:8080#' -e 's#192\.0\.2\.12:80#10.78.0.3:8080#' -e 's#192\.0\.2\.13:80#10.78.0.4:8080#' \
  -e 's#bind :80#bind 127.0.0.1:8080#' -e "s#/etc/haproxy/dorlane-hosts.json#$pool/dorlane-hosts.json#" \
  -e "s#  log /dev/log local0#  stats socket $pool/haproxy.sock level admin#" \
  dist/haproxy/dorlane.cfg > "$pool/haproxy.cfg"
haproxy -db -f "$pool/haproxy.cfg" >"$run/log/haproxy.log" 2>&1 &
haproxy_pid=$!

results=$(POOL_PASSWORD=$password python3 bench/pool.py "$calls" "$pool")
row() { grep "^$1 " <<<"$results" | cut -d' ' -f2-; }
read -r f50 f95 _ <<<"$(row call-front)"
read -r d50 d95 _ <<<"$(row call-direct)"
read -r hf50 hf95 _ <<<"$(row handshake-front)"
read -r hd50 hd95 _ <<<"$(row handshake-direct)"
read -r down <<<"$(row marked-down)"
read -r moved <<<"$(row rerouted)"
read -r spread <<<"$(row spread)"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cat <<MD
| measure | through HAProxy | the host directly | direct / through (p50) |
| --- | --- | --- | --- |
| a call ("desktops", kept-alive connection, $calls each), p50 / p95 (ms) | $f50 / $f95 | $d50 / $d95 | $(ratio "$d50" "$f50") |
| viewer handshake (ticket → RFB greeting), p50 / p95 (ms) | $hf50 / $hf95 | $hd50 / $hd95 | $(ratio "$hd50" "$hf50") |

| a host stops answering | seconds |
| --- | --- |
| until HAProxy marks it down | $down |
| until its person's calls are answered by another host | $moved |

100 new persons over three equal hosts: $spread.
MD

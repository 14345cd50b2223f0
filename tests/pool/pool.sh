#!/usr/bin/env bash
# A pool of hosts for the tests, on this machine: the calling process's
# namespaces are the front (where HAProxy runs), and each host is a set of
# namespaces of its own (network, UTS, mount: its own hostname, /tmp and
# /run) running the whole single-host stack (the service in the identity
# mode, lighttpd with the shipped snippet on :8080, the viewer's bridge, the
# agent on :9777), joined to the front by veth pairs on a bridge. Addresses
# only on those veths: nothing leaves the machine.
#   pool.sh up HOSTS      start host1..HOSTS (10.78.0.2...); returns once
#                         each answers on :8080
#   pool.sh cut N|mend N  take host N off the network, or back
#   pool.sh down          end every host's stack, its sessions with it
#   pool.sh host N        (internal) the inside of host N
# What the hosts run comes from $POOL (the test's directory): lighttpd.conf,
# and hostN.conf, when there, as that host's /etc/dorlane/dorlane.conf.
# DORLANE, DORLANECTL and BRIDGE name the programs; POOL_KEEP the directory
# under /tmp that the hosts keep seeing (/tmp/.sandbox by default).
set -euo pipefail
keep=${POOL_KEEP:-/tmp/.sandbox}
net=10.78.0
pool=${POOL:-$keep/pool}

source "$(dirname "${BASH_SOURCE[0]}")/../support/wait.sh"

case $1 in
up)
  hosts=$2
  sysctl -qw net.ipv6.conf.default.disable_ipv6=1
  ip link add br-pool type bridge
  ip addr add "$net.1/24" dev br-pool
  ip link set br-pool up
  ip link set lo up
  for i in $(seq 1 "$hosts"); do
    unshare --net --uts --mount --propagation private -- "$0" host "$i" </dev/null >"$pool/host$i.out" 2>&1 &
    echo "$!" > "$pool/host$i.pid"
    # A veth moved in before the host has its own network would land here.
    wait_for 10 test -e "$pool/host$i.unshared"
    ip link add "veth-h$i" type veth peer name eth0 netns "$!"
    ip link set "veth-h$i" master br-pool up
  done
  for i in $(seq 1 "$hosts"); do
    wait_for 60 curl -s --max-time 2 -o /dev/null "http://$net.$((i + 1)):8080/" || {
      cat "$pool/host$i.out" >&2
      exit 1
    }
  done
  ;;
cut)
  ip link set "veth-h$2" down
  ;;
mend)
  ip link set "veth-h$2" up
  ;;
down)
  for pidfile in "$pool"/host*.pid; do
    kill -TERM "$(cat "$pidfile")" 2>/dev/null || true
  done
  # Ended is gone, or a zombie: the hosts are nobody's children here, and
  # whoever reaps them need not have yet.
  for pidfile in "$pool"/host*.pid; do
    pid=$(cat "$pidfile")
    wait_for 30 bash -c "[[ ! -e /proc/$pid ]] || [[ \$(cut -d' ' -f3 /proc/$pid/stat) == Z ]]" || true
  done
  ;;
host)
  i=$2
  touch "$pool/host$i.unshared"
  hostname "host$i"
  # The host's own /tmp and /run; the front's $keep (the programs under
  # test, the shared /home's users) stays.
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir /run/.keep
  mount --rbind "$keep" /run/.keep
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  mkdir -p "$keep"
  mount --rbind /run/.keep "$keep"
  umount -l /run/.keep
  rmdir /run/.keep
  mkdir -m 1777 /tmp/.X11-unix
  if [[ -e $pool/host$i.conf ]]; then
    mount --bind "$pool/host$i.conf" /etc/dorlane/dorlane.conf
  fi
  wait_for 10 ip link show eth0
  ip link set lo up
  ip addr add "$net.$((i + 1))/24" dev eth0
  ip link set eth0 up
  install -d -m 0755 /run/dorlane
  spawn-fcgi -n -s /run/dorlane/dorlane.sock -M 0660 -G www-data -- "$DORLANE" &
  service=$!
  wait_for 10 test -S /run/dorlane/dorlane.sock
  "$BRIDGE" /run/dorlane/viewer.sock /run/viewer.log &
  lighttpd -D -f "$pool/lighttpd.conf" &
  # The agent as its socket unit runs it: once per connection.
  socat TCP-LISTEN:9777,fork,reuseaddr SYSTEM:"$DORLANECTL agent" &
  # Ended in order: the service ends its sessions, the rest goes with the
  # namespace's last process.
  trap 'kill -INT $service; wait $service; kill $(jobs -p) 2>/dev/null; exit 0' TERM
  wait
  ;;
esac

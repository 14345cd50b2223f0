#!/usr/bin/env bash
# A Debian 12 system booted with systemd for the tests, on this machine,
# whose own PID 1 is not systemd:
#   boot.sh up ROOT WORK    boot ROOT (rootfs.sh's) under systemd-nspawn, its
#                           changes kept in a throw-away layer, WORK bound at
#                           /work inside; its link to the caller's network
#                           namespace is a veth pair, 10.79.0.1 here and
#                           10.79.0.2 there, nothing routed further. Returns
#                           once systemd says the system is up; prints the
#                           pid of the system's PID 1.
#   boot.sh run PID CMD...  CMD inside that system, as root, in all its
#                           namespaces, with a login's PATH
#   boot.sh down PID WORK   power it off, wait for it, and drop its layer
set -euo pipefail

inside() {
  local pid=$1; shift
  nsenter --target "$pid" --mount --uts --ipc --net --pid --cgroup --root --wd -- \
    /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

source "$(dirname "${BASH_SOURCE[0]}")/../support/wait.sh"

case $1 in
up)
  root=$2 work=$3
  # The booted system's layer over the kept root: a directory of this run.
  upper=$work/.layer
  rm -rf "$upper" && mkdir -p "$upper/upper" "$upper/work" "$upper/merged"
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$upper/upper,workdir=$upper/work" "$upper/merged"
  # A pure cgroup2 layout inside, as a Debian 12 host has; no registration
  # with a machined or a scope unit of a systemd that is not there.
  SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 setsid systemd-nspawn --boot --register=no --keep-unit --quiet \
    --directory="$upper/merged" --machine=dorlane-test --network-veth --console=passive \
    --bind="$work:/work" </dev/null >"$work/console.log" 2>&1 &
  nspawn=$!
  echo "$nspawn" > "$work/nspawn.pid"
  system=
  for _ in $(seq 300); do
    system=$(pgrep -P "$nspawn" -x systemd || true)
    [[ -n $system ]] && break
    kill -0 "$nspawn" 2>/dev/null || { cat "$work/console.log" >&2; exit 1; }
    sleep 0.1
  done
  [[ -n $system ]] || { echo "no systemd came up" >&2; cat "$work/console.log" >&2; exit 1; }
  wait_for 30 ip link show ve-dorlane-test
  ip addr add 10.79.0.1/30 dev ve-dorlane-test
  ip link set ve-dorlane-test up
  wait_for 120 inside "$system" systemctl is-system-running --quiet --wait || {
    state=$(inside "$system" systemctl is-system-running || true)
    if [[ $state != degraded ]]; then
      echo "the system is $state" >&2
      inside "$system" systemctl --failed --no-pager >&2 || true
      exit 1
    fi
  }
  inside "$system" ip addr add 10.79.0.2/30 dev host0
  inside "$system" ip link set host0 up
  echo "$system"
  ;;
run)
  pid=$2; shift 2
  inside "$pid" "$@"
  ;;
down)
  pid=$2
  work=${3:-}
  kill -RTMIN+4 "$pid" 2>/dev/null || true  # systemd's poweroff
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  if [[ -n $work ]]; then
    nspawn=$(cat "$work/nspawn.pid" 2>/dev/null || true)
    [[ -z $nspawn ]] || wait_for 30 bash -c "! kill -0 $nspawn" || kill -KILL "$nspawn" 2>/dev/null || true
    umount "$work/.layer/merged" 2>/dev/null || umount -l "$work/.layer/merged" 2>/dev/null || true
    rm -rf "$work/.layer"
  fi
  ;;
esac

#!/usr/bin/env bash
# A Slurm cluster for the tests, on this machine: the calling process's
# namespaces are the front (slurmctld, its munged), and each node is a set
# of namespaces of its own (network, UTS, mount: its own hostname, /tmp and
# /run) running its munged and slurmd, joined to the front by veth pairs on
# a bridge. Addresses only on those veths: nothing leaves the machine.
#   cluster.sh up NODES   start (the caller's mount namespace is private,
#                         /etc a copy, /run and /tmp its own); returns once
#                         every node is idle
#   cluster.sh node N     (internal) the inside of node N
# CLUSTER_KEEP names a directory under /tmp that the nodes keep seeing (the
# programs under test), /tmp/.sandbox by default.
set -euo pipefail
keep=${CLUSTER_KEEP:-/tmp/.sandbox}
net=10.77.0
here=$(cd "$(dirname "$0")" && pwd)

source "$(dirname "${BASH_SOURCE[0]}")/../support/wait.sh"

start_munge() {
  install -d -o munge -g munge -m 0755 /run/munge
  install -d -o munge -g munge -m 0700 /var/lib/munge /var/log/munge 2>/dev/null || true
  # Each host its own socket and pid file, the one key of the cluster.
  runuser -u munge -- /usr/sbin/munged --force --socket=/run/munge/munge.socket.2 \
    --pid-file=/run/munge/munged.pid --seed-file=/run/munge/seed --log-file=/run/munge/munged.log
  wait_for 10 test -S /run/munge/munge.socket.2
}

case $1 in
up)
  nodes=$2
  hostname front
  # One key for the cluster, made for this test.
  install -d -o munge -g munge -m 0700 /etc/munge
  head -c 1024 /dev/urandom > /etc/munge/munge.key
  chown munge:munge /etc/munge/munge.key
  chmod 0400 /etc/munge/munge.key
  names=$(seq -s, -f 'node%g' 1 "$nodes")
  {
    echo "ClusterName=dorlane-test"
    echo "SlurmctldHost=front($net.1)"
    echo "SlurmUser=root"
    echo "SlurmdUser=root"
    echo "AuthType=auth/munge"
    echo "CredType=cred/munge"
    echo "StateSaveLocation=/run/slurmctld"
    echo "SlurmdSpoolDir=/run/slurmd"
    echo "SlurmctldPidFile=/run/slurmctld.pid"
    echo "SlurmdPidFile=/run/slurmd.pid"
    echo "SlurmctldLogFile=/run/slurmctld.log"
    echo "SlurmdLogFile=/run/slurmd.log"
    echo "ProctrackType=proctrack/linuxproc"
    echo "TaskPlugin=task/none"
    echo "JobAcctGatherType=jobacct_gather/none"
    echo "SelectType=select/cons_tres"
    echo "SelectTypeParameters=CR_Core"
    echo "MpiDefault=none"
    echo "ReturnToService=2"
    echo "SchedulerParameters=sched_interval=1"
    echo "SlurmctldTimeout=30"
    echo "SlurmdTimeout=10"
    echo "InactiveLimit=0"
    echo "KillWait=2"
    echo "MinJobAge=5"
    echo "MessageTimeout=5"
    for i in $(seq 1 "$nodes"); do
      echo "NodeName=node$i NodeAddr=$net.$((i + 1)) CPUs=1 RealMemory=1000 State=UNKNOWN"
    done
    echo "PartitionName=desktops Nodes=$names Default=YES DefaultTime=02:00:00 MaxTime=04:00:00 State=UP OverSubscribe=NO"
  } > /etc/slurm/slurm.conf
  echo "ConstrainCores=no" > /etc/slurm/cgroup.conf
  # No IPv6 on the cluster's links: an address that appears a moment after
  # a link comes up reads as a change of network to a browser on the front,
  # which then fails the requests it has in flight.
  sysctl -qw net.ipv6.conf.default.disable_ipv6=1
  ip link add br-cluster type bridge
  ip addr add "$net.1/24" dev br-cluster
  ip link set br-cluster up
  start_munge
  install -d -m 0755 /run/slurmctld
  /usr/sbin/slurmctld
  for i in $(seq 1 "$nodes"); do
    # The node waits for its end of the veth before it starts anything.
    unshare --net --uts --mount --propagation private -- "$0" node "$i" </dev/null >"/run/node$i.out" 2>&1 &
    pid=$!
    # slurmd takes this very process over (exec): its pid names the node.
    echo "$pid" > "/run/node$i.pid"
    # Its own network namespace once it says so (the front's /run is still
    # its /run then): a veth moved in earlier would land in the front's.
    wait_for 10 test -e "/run/node$i.unshared"
    ip link add "veth-n$i" type veth peer name eth0 netns "$pid"
    ip link set "veth-n$i" master br-cluster up
  done
  wait_for 60 bash -c "[[ \$(sinfo -h -o '%t' | sort -u) == idle ]]" || {
    sinfo -N >&2 || true
    cat /run/slurmctld.log /run/node*.out >&2
    exit 1
  }
  ;;
node)
  i=$2
  touch "/run/node$i.unshared"
  hostname "node$i"
  # The node's own /tmp and /run; the front's $keep (the programs under
  # test) and the shared /home stay.
  mount -t tmpfs -o mode=0755 tmpfs /run
  if [[ -d $keep ]]; then
    mkdir /run/.keep
    mount --rbind "$keep" /run/.keep
  fi
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  if [[ -d /run/.keep ]]; then
    mkdir -p "$keep"
    mount --rbind /run/.keep "$keep"
    umount -l /run/.keep
    rmdir /run/.keep
  fi
  mkdir -m 1777 /tmp/.X11-unix
  wait_for 10 ip link show eth0
  ip link set lo up
  ip addr add "$net.$((i + 1))/24" dev eth0
  ip link set eth0 up
  start_munge
  install -d -m 0755 /run/slurmd
  exec /usr/sbin/slurmd -D -N "node$i"
  ;;
esac

#!/usr/bin/env bash
# The soak: the shipped stack in private namespaces (lighttpd with the
# snippet and logins, the service in the identity mode restarted when it
# dies as its unit's Restart= would, the bridge, the example Xvnc desktops),
# a dozen persons using their desktops through lighttpd, and a fault
# injector breaking things underneath at random times from a seed, for
# MINUTES. The invariants (bench/soak.py) are checked all along and at the
# end: any violation fails the run. Prints Markdown.
# Usage: sudo bench/soak.sh [MINUTES] [SEED]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
seed=${2:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
if [[ "${DORLANE_BENCH_INSIDE:-}" != 1 ]]; then
  source scripts/as-root.sh
  as_root "$@"
  # The programs alone: the test command runs this after its own build.
  bash scripts/install-deps.sh >/dev/null
  [[ -f build/CMakeCache.txt ]] || cmake -S . -B build >/dev/null
  cmake --build build -j "$(nproc)" --target dorlane dorlanectl dorlane-xserver dorlane-screenshot >/dev/null
  export DORLANE_BENCH_INSIDE=1
  exec unshare --mount --pid --fork --mount-proc --kill-child=SIGTERM -- "$0" "$minutes" "$seed"
fi
source bench/enter.sh
bench_private /tmp/.dorlane-bench
echo "seed $seed (bench/soak.sh $minutes $seed replays the faults)" >&2
install -d -m 0755 "$run/log"

# The service's state and tickets on a small file system of their own,
# which the injector fills for a while.
install -d -m 0755 /run/dorlane
mount -t tmpfs -o size=2m,mode=0755 tmpfs /run/dorlane

password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
hash=$(printf '%s\n' "$password" | openssl passwd -6 -stdin)
persons=$(seq -s ' ' -f 'soak%g' 1 12)
: > /etc/dorlane/web-passwords
for person in $persons; do
  useradd -m -U -s /bin/bash "$person"
  echo "$person:$hash" >> /etc/dorlane/web-passwords
done
# A session of its own account that forks past its process limit.
useradd -M -U -s /usr/sbin/nologin forker
echo '{"app": "forker"}' > /etc/dorlane/sessions/forker.conf
cat > /etc/dorlane/apps/forker.conf <<'JSON'
{"title": "forker", "binary": "/bin/sh",
 "params": ["-c", "i=0; while [ $i -lt 1000 ]; do sleep 600 & i=$((i+1)); done; wait"]}
JSON
chown root:www-data /etc/dorlane/web-passwords
chmod 0640 /etc/dorlane/web-passwords
sed -i 's/^{/{\n  "identity": "remote_user",\n  "sessions_per_person": 2,\n  "session_limits": {"processes": 400},/' \
  /etc/dorlane/dorlane.conf

# lighttpd's configuration and the bridge's files, as the other scripts lay
# them out; soak.py starts (and restarts) the programs itself.
start_lighttpd "$run" /run/dorlane/dorlane.sock viewer >/dev/null 2>&1
kill "$lighttpd_pid"
wait "$lighttpd_pid" 2>/dev/null || true
install -d -m 0755 "$run/share/dorlane/python"
install -m 0755 dist/dorlane-viewer "$run/bin/"
install -m 0644 dist/websockify/dorlane_token.py "$run/share/dorlane/python/"

status=0
results=$(SOAK_PASSWORD=$password SOAK_PERSONS=$persons SOAK_FORKER=forker DORLANE_SOCKET=/run/dorlane/dorlane.sock \
  SOAK_SERVICE="spawn-fcgi -n -s /run/dorlane/dorlane.sock -M 0660 -G www-data -- $run/bin/dorlane" \
  python3 bench/soak.py "$minutes" "$run" "$seed") || status=$?
grep '^VIOLATION' <<<"$results" >&2 || true
row() { grep "^$1 " <<<"$results" | cut -d' ' -f2-; }
read -r fd0 fdmax fd1 <<<"$(row descriptors)"
read -r m0 mmax m1 <<<"$(row memory)"
read -r q50 q99 qn <<<"$(row status-quiet)"
read -r f50 f99 fn <<<"$(row status-faults)"
cat <<MD
| soak, $(row minutes) min, seed $seed | |
| --- | --- |
| calls by method | $(row calls) |
| faults by kind | $(row faults) |
| restarts | $(row restarts) |
| sessions adopted after restarts | $(row adopted) |
| swept after restarts | $(row swept) |
| invariant violations | $(row violations) |
| service's descriptors: start / peak / end | $fd0 / $fdmax / $fd1 |
| service's resident memory (KiB): start / peak / end | $m0 / $mmax / $m1 |
| "status" p50 / p99 (ms), quiet ($qn calls) | $q50 / $q99 |
| "status" p50 / p99 (ms), within 10 s of a fault ($fn calls) | $f50 / $f99 |
MD
if ((status != 0)); then
  echo "soak: invariants violated (seed $seed); logs in $run/log (inside the run's namespaces)" >&2
  tail -n 30 "$run/log/service.log" >&2 || true
fi
exit "$status"

#!/usr/bin/env bash
# Installs what the project needs, builds it three times (RelWithDebInfo,
# Debug with AddressSanitizer and UndefinedBehaviorSanitizer, and the
# programs alone in Release), warnings fatal in each, and runs every test in
# the first two builds. Must run as root: the tests use private namespaces, create
# users inside them and start X servers.
set -euo pipefail
source "$(dirname "$0")/as-root.sh"
as_root "$@"
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DDORLANE_TESTS=ON -DDORLANE_WERROR=ON
cmake --build build -j "$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_INSTALL_PREFIX=/usr -DDORLANE_TESTS=ON -DDORLANE_SANITIZE=ON \
  -DDORLANE_WERROR=ON
cmake --build build-asan -j "$jobs"
# -O3 finds what the other levels do not: the programs must build there too.
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DDORLANE_TESTS=OFF -DDORLANE_WERROR=ON
cmake --build build-release -j "$jobs" --target dorlane dorlanectl

# The Debian system the installation test boots: made from Debian's packages
# once and kept here (made again when absent or when its package list
# changed).
bash tests/system/rootfs.sh /var/cache/dorlane-tests/bookworm

# Slow cases wait on timeouts, not on the CPU: run more of them at once.
parallel=$((jobs * 3))
status=0
# The cluster tests run a Slurm controller and two nodes each, and the pool
# tests three whole hosts, with X servers on them: one at a time, after the
# rest, so that their daemons are not starved by a dozen other tests.
# The package on a booted system is installed, used, upgraded and purged
# once, from the first build, alone at the end.
many_hosts='^(Cluster|Hosts)\.'
booted='^System\.'
(cd build && ctest --output-on-failure -j "$parallel" -E "$many_hosts|$booted") || status=1
(cd build && ctest --output-on-failure -j 1 -R "$many_hosts") || status=1
(cd build && ctest --output-on-failure -j 1 -R "$booted") || status=1
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$parallel" -E "$many_hosts|$booted") || status=1
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j 1 -R "$many_hosts") || status=1
# The whole stack for a minute under a dozen persons while faults are
# injected: any broken invariant fails the run (its seed replays it).
echo "The soak, one minute:"
bash bench/soak.sh 1 || status=1
# Every fuzz target replays its seeds and runs briefly, so that a regression
# in a parser of outside input fails the build.
echo "Fuzzing, 20 s per target:"
bash scripts/fuzz.sh 20 || status=1
exit "$status"

#!/usr/bin/env bash
# From an empty directory to the first desktop of an installed system: a
# Debian 12 root file system made from Debian's packages (mmdebstrap,
# downloads included), booted with systemd, the package of this build
# installed with apt and set up as the README says, and the first desktop
# started through lighttpd. Prints Markdown. Usage: sudo bench/install.sh
set -euo pipefail

cd "$(dirname "$0")/.."
if [[ "${DORLANE_BENCH_INSIDE:-}" != 1 ]]; then
  bash scripts/install-deps.sh >/dev/null
  cmake -S . -B build >/dev/null && cmake --build build -j "$(nproc)" >/dev/null
  export DORLANE_BENCH_INSIDE=1
  # A network namespace of its own for the booted system's link; the
  # downloads go out before it is entered (mmdebstrap runs first, outside).
  work=$(mktemp -d /var/tmp/dorlane-install.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  begin=$(date +%s.%N)
  bash tests/system/rootfs.sh "$work/root" >/dev/null 2>&1
  made=$(date +%s.%N)
  (cd build && cpack -G DEB -B "$work/debs" >/dev/null)
  BEGIN=$begin MADE=$made WORK=$work unshare --net --mount --pid --fork --mount-proc -- "$0"
  exit
fi

ip link set lo up
boot=tests/system/boot.sh
deb=$(ls "$WORK"/debs/*.deb)
system=$(bash "$boot" up "$WORK/root" "$WORK")
trap 'bash "$boot" down "$system" "$WORK"' EXIT
booted=$(date +%s.%N)
inside() { bash "$boot" run "$system" /bin/sh -c "$1"; }
inside "apt-get install -y /work/debs/$(basename "$deb")" >/dev/null
installed=$(date +%s.%N)
inside "adduser --disabled-password --gecos '' alice >/dev/null" 
hash=$(openssl passwd -6 alice-secret)
inside "printf 'alice:%s' '$hash' > /etc/dorlane/web-passwords; chown root:www-data /etc/dorlane/web-passwords; chmod 0640 /etc/dorlane/web-passwords; lighty-enable-mod dorlane >/dev/null; systemctl reload lighttpd"
set_up=$(date +%s.%N)
reply=$(curl -s -u alice:alice-secret -H 'Content-Type: application/json' \
  --data-binary '{"method":"start","params":{"app":"xvnc-desktop","name":"first"}}' http://10.79.0.2/dorlane)
up=$(date +%s.%N)
span() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
echo "## From an empty directory to the first desktop"
echo
echo "| step | seconds |"
echo "| --- | --- |"
echo "| root file system (mmdebstrap, downloads included) | $(span "$BEGIN" "$MADE") |"
echo "| boot with systemd until it is running | $(span "$MADE" "$booted") (the package built in between) |"
echo "| apt install of the package | $(span "$booted" "$installed") |"
echo "| the README's steps (a person, a login, the lighttpd module) | $(span "$installed" "$set_up") |"
echo "| the first call, a desktop up (the service started by its socket) | $(span "$set_up" "$up") |"
echo "| all | $(span "$BEGIN" "$up") |"
echo
echo "The first call answered: \`$reply\`"

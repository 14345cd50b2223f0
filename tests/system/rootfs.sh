#!/usr/bin/env bash
# rootfs.sh DIR: a Debian 12 root file system in DIR, made from Debian's
# packages with mmdebstrap, for booting with systemd-nspawn: systemd as its
# init and what the package and its README's steps need already installed
# (the booted system has no network beyond its link to the test). Made once
# and kept: a DIR that is complete (its stamp names this package list) is
# left as it is; anything else there is made again.
set -euo pipefail
dir=$1
packages=(
  systemd systemd-sysv dbus dbus-user-session libpam-systemd systemd-container
  apt ca-certificates iproute2 procps psmisc curl socat passwd adduser
  lighttpd spawn-fcgi libfcgi0ldbl libpng16-16 libx11-6 libxau6 x11-xserver-utils x11-utils
  xvfb tigervnc-standalone-server twm xterm novnc websockify python3-websockify
)
stamp=$(printf '%s\n' "${packages[@]}" | sha256sum | cut -c1-16)
if [[ -f $dir/.dorlane-rootfs && $(cat "$dir/.dorlane-rootfs") == "$stamp" ]]; then
  exit 0
fi
rm -rf "$dir" "$dir.new"
mkdir -p "$(dirname "$dir")"
include=$(IFS=,; echo "${packages[*]}")
# Recommends off: what an administrator's apt would add is listed above, and
# nothing else is needed to boot and serve.
mmdebstrap --variant=minbase --include="$include" --aptopt='APT::Install-Recommends "false"' \
  --customize-hook='rm -f "$1"/etc/hostname; echo dorlane-test > "$1"/etc/hostname' \
  --customize-hook='chroot "$1" systemctl mask systemd-networkd-wait-online.service getty@tty1.service console-getty.service' \
  bookworm "$dir.new" \
  "deb http://deb.debian.org/debian bookworm main" \
  "deb http://deb.debian.org/debian bookworm-updates main" \
  "deb http://deb.debian.org/debian-security bookworm-security main"
echo "$stamp" > "$dir.new/.dorlane-rootfs"
mv "$dir.new" "$dir"

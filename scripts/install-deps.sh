#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test the project.
# Idempotent and non-interactive; safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential g++ cmake pkg-config libpam0g-dev
  libfcgi-dev libfcgi-bin rapidjson-dev libsystemd-dev libxau-dev libx11-dev libpng-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  spawn-fcgi lighttpd curl
  passwd util-linux procps
  xvfb tigervnc-standalone-server x11-xserver-utils x11-utils xauth twm xterm x11-apps imagemagick
  novnc websockify python3-websockify chromium xclip
  xfce4-session xfwm4 xfce4-panel xfdesktop4 thunar xfce4-terminal xfce4-settings adwaita-icon-theme
  wrk valgrind strace socat prometheus
  slurmctld slurmd slurm-client munge iproute2
  haproxy nginx apache2 apache2-utils
  mmdebstrap systemd-container openssl
  slapd ldap-utils nslcd libnss-ldapd lighttpd-modules-ldap lighttpd-mod-authn-pam libnginx-mod-http-auth-pam
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  # The web servers and HAProxy are here for the tests and run.sh, which
  # start their own: none of them is to start on the machine's ports when
  # installed (where no policy says so already).
  policy=/usr/sbin/policy-rc.d
  made_policy=
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 0755 "$policy"
    made_policy=1
  fi
  trap '[[ -z $made_policy ]] || rm -f "$policy"' EXIT
  # The directory's packages are for the tests, which run their own slapd
  # and nslcd in namespaces: the host's name services stay as they are (no
  # "ldap" in its nsswitch.conf) and slapd makes no database of its own.
  debconf-set-selections <<'SEED'
libnss-ldapd libnss-ldapd/nsswitch multiselect
slapd slapd/no_configuration boolean true
SEED
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

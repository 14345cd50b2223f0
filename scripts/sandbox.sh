# Sourced by scripts that run the stack for real inside private mount and pid
# namespaces (run.sh, bench/run.sh). Call `private_host RUN_DIR` first thing
# inside the namespaces, from the top of the checkout: tmpfs over /tmp,
# /home, /run and /var/lib/dorlane, a copy of /etc over /etc, the binaries where every user may execute
# them, and the example definitions in /etc/dorlane naming the X helper's
# copy. It sets `root` to where the checkout is seen afterwards (it may lie
# under /tmp or /home, which the host's directories are then reached through)
# and `host_root` to where the host sees it.

private_host() {
  local run=$1
  root=$(pwd)
  host_root=$root
  exec 8</tmp 9</home
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  mount -t tmpfs -o mode=0755 tmpfs /home
  mount -t tmpfs -o mode=0755 tmpfs /run
  # What the service keeps across runs (the uids it gave) stays in here too.
  mkdir -p /var/lib/dorlane
  mount -t tmpfs -o mode=0755 tmpfs /var/lib/dorlane
  mkdir -m 0755 "$run" "$run/host-tmp" "$run/host-home"
  mount --no-canonicalize --bind /proc/self/fd/8 "$run/host-tmp"
  mount --no-canonicalize --bind /proc/self/fd/9 "$run/host-home"
  exec 8<&- 9<&-
  case $root in
    /tmp/*) root=$run/host-tmp/${root#/tmp/} ;;
    /home/*) root=$run/host-home/${root#/home/} ;;
  esac
  cd "$root"
  cp -a /etc "$run/etc"
  mount --bind "$run/etc" /etc
  mkdir -m 1777 /tmp/.X11-unix
  install -d -m 0755 "$run/bin" "$run/www"
  install -m 0755 "$root/build/dorlane" "$root/build/dorlane-xserver" "$root/build/dorlane-screenshot" "$run/bin/"
  # Every desktop is a login through the PAM file the package ships.
  install -m 0644 "$root/dist/pam/dorlane" /etc/pam.d/dorlane
  rm -rf /etc/dorlane
  cp -r "$root/build/examples/etc/dorlane" /etc/dorlane
  sed -i -E "s#\"binary\": \"[^\"]*/dorlane-xserver\"#\"binary\": \"$run/bin/dorlane-xserver\"#" /etc/dorlane/apps/*.conf
  # The scripts call the service without a login; run.sh turns the identity
  # mode on again for its page.
  sed -i '/"identity"/d' /etc/dorlane/dorlane.conf
}

# The service makes its sessions' cgroups below its own, as in the cgroup
# systemd delegates to it: `private_cgroup` moves this shell (and so what it
# starts) into a cgroup of its own; `leave_private_cgroup` moves it back and
# removes that cgroup once the service has ended.
private_cgroup() {
  local mount own
  mount=$(findmnt -n -t cgroup2 -o TARGET | head -n 1) || true
  own=$(sed -n 's/^0:://p' /proc/self/cgroup)
  [[ -n $mount && -w $mount$own ]] || return 0
  cgroup_home=${mount}${own%/}
  # Inside the pid namespace $$ is 1 for every run: the name must come from elsewhere.
  cgroup_run=$(mktemp -d "$cgroup_home/dorlane-run.XXXXXX") && echo $$ > "$cgroup_run/cgroup.procs"
}
leave_private_cgroup() {
  [[ -n ${cgroup_run:-} ]] || return 0
  echo $$ > "$cgroup_home/cgroup.procs" 2>/dev/null || true
  find "$cgroup_run" -depth -type d -exec rmdir {} + 2>/dev/null || true
}

# The service on SOCKET behind spawn-fcgi, the socket's group www-data so
# that lighttpd may connect; returns once the socket is there. Its output
# goes where the caller's does. Its pid goes to service_pid.
start_service() {
  local run=$1 socket=$2
  spawn-fcgi -n -s "$socket" -M 0660 -G www-data -- "$run/bin/dorlane" &
  service_pid=$!
  for _ in $(seq 100); do [[ -S "$socket" ]] && break; sleep 0.05; done
}

# A web login for NAME with a password made up here, stored hashed as the
# only line of /etc/dorlane/web-passwords (root's and www-data's to read).
# The password goes to web_password.
web_login() {
  web_password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  # On standard input: a command line is anybody's to read in /proc. A
  # second argument "more" adds the login to those already there.
  local line
  line="$1:$(printf '%s\n' "$web_password" | openssl passwd -6 -stdin)"
  if [[ ${2:-} == more ]]; then
    echo "$line" >> /etc/dorlane/web-passwords
  else
    echo "$line" > /etc/dorlane/web-passwords
  fi
  chown root:www-data /etc/dorlane/web-passwords
  chmod 0640 /etc/dorlane/web-passwords
}

# FILE becomes the file of whoever ran the script (through sudo: SUDO_UID and
# SUDO_GID), readable by them alone: it may show what is on a person's
# desktop.
keep_for_caller() {
  chown "${SUDO_UID:-0}:${SUDO_GID:-0}" "$1"
  chmod 0600 "$1"
}

# lighttpd on 127.0.0.1:8080 forwarding /dorlane to SOCKET; with a third
# argument "viewer", configured by the shipped snippet instead, which also
# serves the page and the browser viewer, behind the logins of
# /etc/dorlane/web-passwords; with "auth", /dorlane asks for HTTP basic
# authentication against the password file RUN/persons ("name:password"
# lines). Its pid goes to lighttpd_pid.
start_lighttpd() {
  local run=$1 socket=$2 site modules='("mod_fastcgi")'
  if [[ ${3:-} == viewer ]]; then
    # The snippet loads its modules, authentication first.
    modules='()'
    # A stand-alone lighttpd knows no MIME types: browsers refuse JavaScript
    # modules served without one.
    install -d -m 0755 "$run/share/dorlane/www/desktops"
    install -m 0644 "$root"/dist/www/desktops/* "$run/share/dorlane/www/desktops/"
    site="$(sed -e "s#/run/dorlane/dorlane.sock#$socket#" -e "s#/usr/share/dorlane/www/#$run/share/dorlane/www/#" \
      "$root/dist/lighttpd/50-dorlane.conf")
mimetype.assign = (\".html\" => \"text/html\", \".js\" => \"text/javascript\", \".css\" => \"text/css\",
  \".svg\" => \"image/svg+xml\", \".png\" => \"image/png\", \".ico\" => \"image/x-icon\",
  \".json\" => \"application/json\")"
  else
    site="fastcgi.server = (\"/dorlane\" => ((\"socket\" => \"$socket\", \"check-local\" => \"disable\")))"
  fi
  if [[ ${3:-} == auth ]]; then
    site="$site
server.modules += (\"mod_auth\", \"mod_authn_file\")
auth.backend = \"plain\"
auth.backend.plain.userfile = \"$run/persons\"
auth.require = (\"/dorlane\" => (\"method\" => \"basic\", \"realm\" => \"dorlane\", \"require\" => \"valid-user\"))"
  fi
  cat > "$run/lighttpd.conf" <<CONF
server.document-root = "$run/www"
server.bind = "127.0.0.1"
server.port = 8080
server.username = "www-data"
server.groupname = "www-data"
server.modules = $modules
$site
CONF
  lighttpd -D -f "$run/lighttpd.conf" &
  lighttpd_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.1; done
}

# The viewer's bridge on /run/dorlane/viewer.sock (root's and www-data's to
# connect to, as the shipped socket unit makes it), laid out as installed (the launcher
# in RUN/bin, its plugin in RUN/share/dorlane/python), logging to
# RUN/log/viewer.log; its pid goes to bridge_pid. The service must be up: the
# bridge refuses to serve without the token directory it makes.
start_bridge() {
  local run=$1
  install -d -m 0755 "$run/share/dorlane/python"
  install -m 0755 "$root/dist/dorlane-viewer" "$run/bin/"
  install -m 0644 "$root/dist/websockify/dorlane_token.py" "$run/share/dorlane/python/"
  "$run/bin/dorlane-viewer" /run/dorlane/viewer.sock "$run/log/viewer.log" &
  bridge_pid=$!
  for _ in $(seq 100); do
    local status=0
    curl -s -o /dev/null --unix-socket /run/dorlane/viewer.sock http://localhost/ || status=$?
    [[ $status != 7 ]] && break
    sleep 0.1
  done
}

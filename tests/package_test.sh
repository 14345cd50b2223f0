#!/usr/bin/env bash
# Builds the Debian package, unpacks it and checks what it holds.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/*.deb)
dpkg-deb -x "$deb" "$work/root"
control=$(dpkg-deb -f "$deb" Depends)
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"

passed=0
failed=0
check() { if eval "$2"; then echo "ok: $1"; passed=$((passed + 1)); else echo "FAILED: $1"; failed=$((failed + 1)); fi; }

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
r=$work/root
check "binary" "[ -x '$r$prefix/sbin/dorlane' ]"
check "X helper beside it" "[ -x '$r$prefix/sbin/dorlane-xserver' ]"
check "picture program beside it" "[ -x '$r$prefix/sbin/dorlane-screenshot' ]"
check "binary runs" "[ \"\$('$r$prefix/sbin/dorlane' -h x)\" = 'Not implemented' ]"
check "manual page" "[ -f '$r$prefix/share/man/man8/dorlane.8' ]"
check "dorlanectl beside it, with its manual page" "[ -x '$r$prefix/sbin/dorlanectl' ] && [ -f '$r$prefix/share/man/man8/dorlanectl.8' ]"
check "dorlanectl runs" "'$r$prefix/sbin/dorlanectl' --help | grep -q '^usage: dorlanectl'"
check "bash completion" "bash -n '$r$prefix/share/bash-completion/completions/dorlanectl'"
check "socket unit" "grep -q '^SocketMode=0660' '$r$prefix/lib/systemd/system/dorlane.socket'"
check "service unit runs the binary" "grep -q '^ExecStart=$prefix/sbin/dorlane\$' '$r$prefix/lib/systemd/system/dorlane.service'"
check "service unit tells systemd it is ready and alive" "grep -q '^Type=notify' '$r$prefix/lib/systemd/system/dorlane.service' && grep -q '^WatchdogSec=' '$r$prefix/lib/systemd/system/dorlane.service'"
check "service unit stops with SIGINT" "grep -q '^KillSignal=SIGINT' '$r$prefix/lib/systemd/system/dorlane.service'"
check "viewer bridge, its plugin where it looks" "[ -x '$r$prefix/sbin/dorlane-viewer' ] && python3 -m py_compile '$r$prefix/share/dorlane/python/dorlane_token.py'"
check "viewer unit runs the bridge as root with a private log" "grep -q '^ExecStart=$prefix/sbin/dorlane-viewer - /var/log/dorlane/viewer.log\$' '$r$prefix/lib/systemd/system/dorlane-viewer.service' && grep -q '^UMask=0077' '$r$prefix/lib/systemd/system/dorlane-viewer.service' && grep -q '^LogsDirectoryMode=0700' '$r$prefix/lib/systemd/system/dorlane-viewer.service'"
check "viewer socket unit: only root and the web server's group connect" "grep -q '^ListenStream=/run/dorlane/viewer.sock\$' '$r$prefix/lib/systemd/system/dorlane-viewer.socket' && grep -q '^SocketMode=0660' '$r$prefix/lib/systemd/system/dorlane-viewer.socket' && grep -q '^StandardInput=socket' '$r$prefix/lib/systemd/system/dorlane-viewer.service'"
check "agent socket unit, one answer per connection" "grep -q '^Accept=yes' '$r$prefix/lib/systemd/system/dorlane-agent.socket' && grep -q '^ExecStart=$prefix/sbin/dorlanectl agent\$' '$r$prefix/lib/systemd/system/dorlane-agent@.service' && grep -q '^StandardOutput=socket' '$r$prefix/lib/systemd/system/dorlane-agent@.service'"
check "viewer unit caps the bridge's processes and memory" "grep -q '^TasksMax=' '$r$prefix/lib/systemd/system/dorlane-viewer.service' && grep -q '^MemoryMax=' '$r$prefix/lib/systemd/system/dorlane-viewer.service'"
check "viewer packages recommended" "dpkg-deb -f '$deb' Recommends | grep -q 'novnc, websockify'"
check "lighttpd snippet serves the viewer" "grep -q '\"/view/\" => \"/usr/share/novnc/\"' '$r/etc/lighttpd/conf-available/50-dorlane.conf'"
check "the page, where the snippet serves it from, behind a login" "[ -f '$r$prefix/share/dorlane/www/desktops/index.html' ] && [ -f '$r$prefix/share/dorlane/www/desktops/desktops.js' ] && grep -q '\"/desktops/\" => \"$prefix/share/dorlane/www/desktops/\"' '$r/etc/lighttpd/conf-available/50-dorlane.conf' && grep -q '\"/desktops/\" => (\"method\" => \"basic\"' '$r/etc/lighttpd/conf-available/50-dorlane.conf'"
check "HAProxy's configuration for a pool, valid as shipped" "[ -f '$r$prefix/share/dorlane/haproxy/dorlane-hosts.json' ] && sed 's|/etc/haproxy/dorlane-hosts.json|$r$prefix/share/dorlane/haproxy/dorlane-hosts.json|' '$r$prefix/share/dorlane/haproxy/dorlane.cfg' > '$r/haproxy.cfg' && haproxy -c -q -f '$r/haproxy.cfg'"
check "nginx and Apache snippets, serving the page from where it is installed, enabled by nothing" "grep -q 'alias $prefix/share/dorlane/www/desktops/;' '$r/etc/nginx/snippets/dorlane.conf' && grep -q 'Alias \"/desktops/\" \"$prefix/share/dorlane/www/desktops/\"' '$r/etc/apache2/conf-available/dorlane.conf' && [ ! -e '$r/etc/apache2/conf-enabled' ] && [ ! -e '$r/etc/nginx/sites-enabled' ]"
check "web server snippets are conffiles" "dpkg-deb -I '$deb' conffiles | grep -q /etc/nginx/snippets/dorlane.conf && dpkg-deb -I '$deb' conffiles | grep -q /etc/apache2/conf-available/dorlane.conf"
check "example configuration acts for the logged-in person" "grep -q '\"identity\": \"remote_user\"' '$r/etc/dorlane/dorlane.conf'"
check "example session offers a viewer" "grep -q '\"viewer\"' '$r/etc/dorlane/sessions/xvnc-desktop.conf'"
check "configuration" "grep -q '\"create_user\": false' '$r/etc/dorlane/dorlane.conf'"
check "example names the X helper" "grep -q '\"binary\": \"$prefix/sbin/dorlane-xserver\"' '$r/etc/dorlane/apps/xvfb.conf'"
check "example session" "[ -f '$r/etc/dorlane/sessions/xvfb-desktop.conf' ]"
check "lighttpd snippet" "grep -q dorlane.sock '$r/etc/lighttpd/conf-available/50-dorlane.conf'"
check "configuration files are conffiles" "grep -qx /etc/dorlane/dorlane.conf <<<'$conffiles'"
check "runtime dependencies declared" "grep -q libfcgi <<<'$control' && grep -q libxau6 <<<'$control'"
check "the picture program's libraries, computed" "grep -q 'libpng16-16' <<<'$control' && grep -q 'libx11-6' <<<'$control'"
check "maintainer scripts, valid shell" "sh -n '$work/control/postinst' && sh -n '$work/control/prerm' && sh -n '$work/control/postrm'"
check "an upgrade reloads the service, never restarts it" "grep -q 'deb-systemd-invoke reload dorlane.service' '$work/control/postinst' && ! grep -q 'restart dorlane.service' '$work/control/postinst'"
check "a removal disables the web servers' snippets" "grep -q 'lighty-disable-mod dorlane' '$work/control/prerm' && grep -q 'a2disconf -q dorlane' '$work/control/prerm'"
check "presets leave the agent off" "grep -qx 'disable dorlane-agent.socket' '$r$prefix/lib/systemd/system-preset/80-dorlane.preset'"
check "the service reloads, its configuration checked first" "grep -q '^ExecReload=$prefix/sbin/dorlane -t\$' '$r$prefix/lib/systemd/system/dorlane.service'"
check "the bridge writes no byte-code into the package" "grep -q 'PYTHONDONTWRITEBYTECODE=1' '$r$prefix/sbin/dorlane-viewer'"
check "every line of the manual pages renders" "! groff -man -z -Wall -wmac '$r$prefix/share/man/man8/dorlane.8' '$r$prefix/share/man/man8/dorlanectl.8' 2>&1 | grep -q ."
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

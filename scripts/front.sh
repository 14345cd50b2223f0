#!/usr/bin/env bash
# nginx or Apache on 127.0.0.1:8080 as Debian packages them, with only the
# shipped snippet added, in the foreground (run.sh and the tests start it):
#   front.sh nginx|apache2 DIR SOCKET PAGE [LOGIN]
# DIR: where its configuration and run files go; SOCKET: the service's
# socket; PAGE: the directory the page is served from (the snippet's
# /usr/share/dorlane/www/desktops/); LOGIN: a file whose lines replace the
# snippet's login (Apache's one place, each of nginx's locations), as the
# README tells a site to; DIR/extra.conf, when there, is included after
# the snippet (a site's own lines). The web
# server's own main configuration is left out: Debian's would enable its
# default site on port 80.
set -euo pipefail
server=$1 dir=$2 socket=$3 page=$4 login=${5:-}
here=$(cd "$(dirname "$0")/.." && pwd)
install -d -m 0755 "$dir" "$dir/www"
sed -e "s#/run/dorlane/dorlane.sock#$socket#" -e "s#/usr/share/dorlane/www/desktops/#${page%/}/#" \
  "$here/dist/$server/dorlane.conf" > "$dir/dorlane.conf"
if [[ -n $login ]]; then
  # Apache: the five lines after "# The login:"; nginx: the two auth_basic
  # lines of each location.
  awk -v login="$login" '
    /# The login:/ { print; while ((getline line < login) > 0) print "    " line; close(login); skip = 5; next }
    /auth_basic "dorlane";/ { while ((getline line < login) > 0) print "    " line; close(login); skip = 1; next }
    skip > 0 { skip--; next }
    { print }' "$dir/dorlane.conf" > "$dir/dorlane.conf.new"
  mv "$dir/dorlane.conf.new" "$dir/dorlane.conf"
fi
modules=
if [[ -n $login ]] && grep -q auth_pam "$login"; then
  modules="load_module /usr/lib/nginx/modules/ngx_http_auth_pam_module.so;"
fi
case $server in
nginx)
  cat > "$dir/nginx.conf" <<CONF
$modules
user www-data;
daemon off;
pid $dir/nginx.pid;
error_log stderr;
events {}
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:8080;
    root $dir/www;
    include $dir/dorlane.conf;
    $( [[ -f $dir/extra.conf ]] && echo "include $dir/extra.conf;" )
  }
}
CONF
  exec nginx -e stderr -c "$dir/nginx.conf"
  ;;
apache2)
  {
    echo "ServerRoot $dir"
    echo "ServerName localhost"
    echo "Listen 127.0.0.1:8080"
    echo "PidFile $dir/apache2.pid"
    echo "DefaultRuntimeDir $dir"
    echo "Mutex file:$dir default"
    echo "ErrorLog /dev/stderr"
    echo "LogLevel warn"
    echo "User www-data"
    echo "Group www-data"
    for module in mpm_event authz_core authz_user authn_core authn_file auth_basic alias dir mime headers \
      proxy proxy_fcgi proxy_wstunnel ldap authnz_ldap; do
      echo "LoadModule ${module}_module /usr/lib/apache2/modules/mod_$module.so"
    done
    echo "TypesConfig /etc/mime.types"
    echo "DocumentRoot $dir/www"
    echo "Include $dir/dorlane.conf"
    # A site's own lines (a test's), after the snippet's.
    [[ ! -f $dir/extra.conf ]] || echo "Include $dir/extra.conf"
  } > "$dir/apache2.conf"
  exec apache2 -f "$dir/apache2.conf" -DFOREGROUND
  ;;
*)
  echo "front.sh: nginx or apache2, not $server" >&2
  exit 2
  ;;
esac

#!/usr/bin/env bash
# The scripts' own promises: a password never on a command line, the demo's
# screenshot the caller's alone, and the README's commands working as root
# and through sudo alike. Runs in a private mount namespace: /etc is a copy.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ "${SCRIPTS_TEST_INSIDE:-}" != 1 ]]; then
  export SCRIPTS_TEST_INSIDE=1
  exec unshare --mount --propagation private -- "$0" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -a /etc "$work/etc"
mount --bind "$work/etc" /etc
mkdir -p /etc/dorlane

failed=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failed=$((failed + 1)); fi; }

# shellcheck source=../scripts/sandbox.sh
source "$root/scripts/sandbox.sh"
strace -f -qq -e trace=execve -s 4096 -o "$work/trace" bash -c "source '$root/scripts/sandbox.sh'; web_login demo; \
  printf '%s' \"\$web_password\" > '$work/password'"
password=$(cat "$work/password")
check "a web login's password is made" "[[ \${#password} -ge 12 ]]"
check "the password is on no command line" "! grep -qF -- '$password' '$work/trace'"
hash=$(cut -d: -f2- /etc/dorlane/web-passwords)
check "its hash checks out" "[[ \$(printf '%s\n' '$password' | openssl passwd -6 -salt \"\$(cut -d\\\$ -f3 <<<'$hash')\" -stdin) == '$hash' ]]"
check "the password file is root's and www-data's" "[[ \$(stat -c '%U:%G %a' /etc/dorlane/web-passwords) == 'root:www-data 640' ]]"

touch "$work/shot.png"
SUDO_UID=65534 SUDO_GID=65534 keep_for_caller "$work/shot.png"
check "the screenshot is the sudo caller's alone" "[[ \$(stat -c '%u:%g %a' '$work/shot.png') == '65534:65534 600' ]]"
touch "$work/root.png"
(unset SUDO_UID SUDO_GID; keep_for_caller "$work/root.png")
check "and root's when root ran it" "[[ \$(stat -c '%u:%g %a' '$work/root.png') == '0:0 600' ]]"

# as_root: a stand-in sudo records how it was asked; without one the
# script says what it needs.
mkdir -p "$work/bin" "$work/nosudo"
for tool in id basename dirname bash cat; do ln -s "$(command -v $tool)" "$work/nosudo/$tool"; done
cp -a "$work/nosudo/." "$work/bin/"
printf '#!/bin/sh\necho "sudo $*"\n' > "$work/bin/sudo"
chmod 0755 "$work/bin/sudo" "$work"
cat > "$work/needs-root.sh" <<SCRIPT
#!/usr/bin/env bash
source "$root/scripts/as-root.sh"
as_root "\$@"
echo "ran as \$(id -u)"
SCRIPT
chmod 0755 "$work/needs-root.sh"
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH="$1" "$work/needs-root.sh" a "b c" 2>&1; }
check "as root it runs as it is" "[[ \$(env -i PATH=/usr/bin:/bin '$work/needs-root.sh') == 'ran as 0' ]]"
check "otherwise through sudo, with its arguments" "[[ \$(as_user '$work/bin') == 'sudo -- $work/needs-root.sh a b c' ]]"
check "without sudo it says it needs root" "out=\$(as_user '$work/nosudo'); [[ \$out == *'must run as root'* ]]"

# run.sh takes the web server to put in front, and nothing else.
status=0
out=$(bash "$root/scripts/run.sh" --web gopher 2>&1) || status=$?
check "run.sh refuses a web server it does not ship a snippet for" "[[ $status == 2 && '$out' == *'--web lighttpd|nginx|apache2'* ]]"

echo "$(( 10 - failed )) passed, $failed failed"
exit $(( failed > 0 ))

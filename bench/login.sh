#!/usr/bin/env bash
# A desktop as a login of its host: from the click on "Start" to the first
# frame, and the memory a settled desktop holds, for the light example
# (twm and xterm on Xvnc) and the Xfce one, each with the shipped PAM
# stack (/etc/pam.d/dorlane: common-account, common-session) and with a
# stack that does nothing (pam_permit alone), RUNS runs of each. Prints
# Markdown. Usage: sudo bench/login.sh [RUNS]
set -euo pipefail

cd "$(dirname "$0")/.."
runs=${1:-5}
source bench/enter.sh
bench_enter "$0" "$@"
bench_private /tmp/.dorlane-bench

bench_page_stack

measure() {
  DORLANE_SOCKET=$run/dorlane.sock python3 bench/login.py "$runs" "$run" "$web_password" \
    "Desktop in the browser" "Xfce desktop"
}
# The stack is read at each login: no restart between the two.
with=$(measure)
printf 'account required pam_permit.so\nsession required pam_permit.so\n' > /etc/pam.d/dorlane
without=$(measure)

row() {
  local title=$1 label=$2
  read -r w50 w95 wmem <<<"$(grep "^$title|" <<<"$with" | cut -d'|' -f2)"
  read -r n50 n95 nmem <<<"$(grep "^$title|" <<<"$without" | cut -d'|' -f2)"
  echo "| $label | $w50 / $w95 | $n50 / $n95 | $wmem | $nmem |"
}
cat <<MD
| desktop ($runs runs each) | click → first frame, PAM (p50 / p95, s) | without PAM (p50 / p95, s) | memory, PAM (MiB) | without PAM (MiB) |
| --- | --- | --- | --- | --- |
$(row "Desktop in the browser" "light: twm, xterm on Xvnc")
$(row "Xfce desktop" "Xfce on Xvnc")
MD

# Sourced first thing by the scripts that must run as root (they create
# namespaces, users and mounts): as root they go on as they are; otherwise
# they run themselves again through sudo where it is installed, and say
# what is needed where it is not.
as_root() {
  [[ $(id -u) == 0 ]] && return 0
  if command -v sudo >/dev/null 2>&1; then
    exec sudo -- "$0" "$@"
  fi
  echo "$(basename "$0") must run as root (and sudo is not installed): run it as root" >&2
  exit 1
}

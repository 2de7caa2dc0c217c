#!/bin/sh
# Runs a command on a private session bus beside an unlocked gnome-keyring, in
# a fresh HOME, so credential-store tests never touch anyone's own keyring.
# With "--absent" no Secret Service runs on the bus at all.
set -eu
mode=unlocked
case "${1:-}" in
  --absent) mode=absent; shift ;;
esac
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home"
mkdir -m 700 "$root/run"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run" XDG_DATA_HOME="$root/home/.local/share"
# No display: a keyring prompt then fails at once instead of waiting for someone.
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY || true
if [ "$mode" = absent ]; then
  # A session bus address where nothing listens.
  DBUS_SESSION_BUS_ADDRESS="unix:path=$root/run/no-bus"
  export DBUS_SESSION_BUS_ADDRESS
  "$@"
  exit $?
fi
dbus-run-session -- sh -c '
  printf testpass | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  exec "$@"' sh "$@"

#!/usr/bin/env bash
# Runs a command with a private D-Bus session and a throw-away, unlocked
# gnome-keyring as its Secret Service, under the current HOME (which the
# caller makes private). Used where the app must store credentials without
# touching the user's own keyring: the demo and tests.
#
# Exits with the command's status. SIGTERM, SIGINT or SIGHUP to the wrapper
# are passed on to the command; the keyring daemon is stopped on the way out.
# dbus-run-session does not pass signals on, so a caller that wants the whole
# tree gone should signal the wrapper's process group (start it with setsid).
set -euo pipefail
if [ -z "${QUORVEL_PRIVATE_BUS:-}" ]; then
  exec env QUORVEL_PRIVATE_BUS=1 dbus-run-session -- "$0" "$@"
fi
export XDG_RUNTIME_DIR=$HOME/.run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

keyring_pid=
child=
cleanup() {
  if [ -n "$child" ]; then kill -TERM "$child" 2>/dev/null || true; fi
  if [ -n "$keyring_pid" ]; then kill -TERM "$keyring_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# --unlock creates the login keyring with the password read from stdin and makes it the default.
# The daemon forks, prints no pid we can rely on, and takes the Secret Service name a moment
# later: wait for the name (without activating a second daemon), then ask the bus who owns it.
printf 'quorvel-demo' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gdbus wait --session --timeout 10 org.freedesktop.secrets
keyring_pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '{print $2}')
[ -n "$keyring_pid" ] || { echo "private-keyring: the keyring daemon did not start" >&2; exit 1; }

# The command runs as a job so that a signal to this shell reaches the trap at once.
forward() { [ -n "$child" ] && kill -"$1" "$child" 2>/dev/null || true; }
trap 'forward TERM' TERM
trap 'forward INT' INT
trap 'forward HUP' HUP
"$@" &
child=$!
status=0
# wait returns early (above 128) when a trapped signal arrives; keep waiting for the command itself.
while :; do
  wait "$child" && status=0 || status=$?
  kill -0 "$child" 2>/dev/null || break
done
child=
exit "$status"

#!/usr/bin/env bash
# Runs a command with a private D-Bus session and a throw-away, unlocked
# gnome-keyring as its Secret Service, under the current HOME (which the
# caller makes private). Used where the app must store credentials without
# touching the user's own keyring: the demo and tests.
set -euo pipefail
if [ -z "${QUORVEL_PRIVATE_BUS:-}" ]; then
  exec env QUORVEL_PRIVATE_BUS=1 dbus-run-session -- "$0" "$@"
fi
export XDG_RUNTIME_DIR=$HOME/.run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# --unlock creates the login keyring with the password read from stdin and makes it the default.
eval "$(printf 'quorvel-demo' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL GNOME_KEYRING_PID
trap 'kill "$GNOME_KEYRING_PID" 2>/dev/null || true' EXIT
"$@"

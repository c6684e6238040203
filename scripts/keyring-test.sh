#!/usr/bin/env bash
# Runs the credential-store integration test against a real gnome-keyring: a
# private D-Bus session, a throw-away home and a keyring unlocked with a test
# password, so nothing of the user's own keyring is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/asan/core/core_tests}

if [ -z "${QUORVEL_KEYRING_INNER:-}" ]; then
  exec env -u DISPLAY -u WAYLAND_DISPLAY QUORVEL_KEYRING_INNER=1 dbus-run-session -- "$0" "$@"
fi

home=$(mktemp -d)
trap 'kill "${GNOME_KEYRING_PID:-}" 2>/dev/null || true; rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# --unlock creates the login keyring with the password read from stdin and makes it the default.
eval "$(printf 'quorvel-test' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL GNOME_KEYRING_PID

QUORVEL_KEYRING_TEST=1 "$binary" --gtest_filter='SecretServiceIntegration.*' --gtest_brief=1 \
  2>&1 | tee "$home/out.txt"
status=${PIPESTATUS[0]}
# A skipped test would pass silently; demand that it really ran.
grep -q "1 test from SecretServiceIntegration ran\|\[  PASSED  \] 1 test" "$home/out.txt" || { echo "keyring test did not run"; exit 1; }
grep -q "SKIPPED" "$home/out.txt" && { echo "keyring test was skipped"; exit 1; }
exit "$status"

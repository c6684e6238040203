#!/usr/bin/env bash
# Checks scripts/private-keyring.sh: the command's exit status comes through,
# and neither the command nor the keyring daemon outlives the wrapper, whether
# the command ends by itself or the wrapper's process group is sent SIGTERM
# (as the demo does when it is stopped).
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures+1)); }
alive() { local s; s=$(ps -o stat= -p "$1" 2>/dev/null) || return 1; [[ $s != Z* ]]; }
gone_within() {  # gone_within SECONDS PID: a stopped process may take a moment to go
  for _ in $(seq $(($1 * 10))); do alive "$2" || return 0; sleep 0.1; done
  return 1
}
# The command run under the wrapper notes the keyring daemon's pid and its own.
probe='dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk "{print \$2}" > "$OUT/keyring"
echo $$ > "$OUT/child"'

for code in 0 7; do
  out=$work/exit-$code && mkdir -p "$out/home"
  status=0
  HOME=$out/home OUT=$out bash scripts/private-keyring.sh bash -c "$probe; exit $code" 2>"$out/err" || status=$?
  [ "$status" -eq "$code" ] || { fail "exit $code came back as $status"; cat "$out/err"; }
  keyring=$(cat "$out/keyring" 2>/dev/null || true)
  [ -n "$keyring" ] || { fail "exit $code: no keyring daemon on the private bus"; continue; }
  gone_within 5 "$keyring" || fail "exit $code: keyring daemon $keyring left running"
done

out=$work/term && mkdir -p "$out/home"
HOME=$out/home OUT=$out setsid bash scripts/private-keyring.sh bash -c "$probe; exec sleep 300" 2>"$out/err" &
wrapper=$!
for _ in $(seq 100); do [ -s "$out/child" ] && break; sleep 0.1; done
if [ ! -s "$out/child" ]; then
  fail "the command under the wrapper did not start"; cat "$out/err"
  kill -- -"$wrapper" 2>/dev/null || true
else
  child=$(cat "$out/child"); keyring=$(cat "$out/keyring")
  kill -TERM -- -"$wrapper"
  status=0; wait "$wrapper" || status=$?
  gone_within 5 "$child" || fail "SIGTERM: the command $child outlived the wrapper"
  gone_within 5 "$keyring" || fail "SIGTERM: keyring daemon $keyring left running"
  # dbus-run-session itself dies of the signal; what matters is that nothing is left.
  [ "$status" -ne 0 ] || fail "SIGTERM: the wrapper reported success"
fi

[ "$failures" -eq 0 ] && echo "private-keyring: all checks passed"
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# Installs what is needed, builds the app and starts the demo: a local relay
# server and a simulated machine playing a coding session (the testbed), and
# the app signed in to them. Without a display the app serves itself to a
# browser and prints the address to open. Ctrl+C, SIGTERM or closing the window ends it all.
#
# The demo keeps to itself: a throw-away account, its own app data folder and
# its own keyring on a private session bus, so nothing of a real Quorvel
# account on this machine is read or replaced.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
say() { printf '\n==> %s\n' "$*"; }

say "installing system packages"
bash scripts/install-deps.sh

npm_install() {  # npm ci when the lock file changed since the last install
  if [ ! -d "$1/node_modules" ] || [ "$1/package-lock.json" -nt "$1/node_modules/.package-lock.json" ]; then
    (cd "$1" && npm ci --no-audit --no-fund)
  fi
}
say "installing the web UI's and the testbed's packages"
npm_install web
npm_install testbed
say "building the web UI"
(cd web && npm run build)

say "building the app (release)"
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake --preset release >/dev/null
cmake --build --preset release
app=$root/build/release/shell/quorvel

demo=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-demo-XXXXXX")
pids=()
app_group=
cleanup() {
  # The app runs under dbus-run-session, which does not pass signals on: stop its whole
  # process group (wrapper, bus, keyring daemon, app), not only the process we started.
  if [ -n "$app_group" ]; then kill -TERM -- -"$app_group" 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    [ -n "$app_group" ] && kill -0 -- -"$app_group" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$app_group" ]; then kill -KILL -- -"$app_group" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

say "starting the local relay and the simulated machine"
(umask 077 && node -e 'process.stdout.write(require("crypto").randomBytes(32).toString("base64url"))' > "$demo/secret")
(cd testbed && exec node --import tsx scripts/demo.ts --secret-file "$demo/secret" --port 0 --db "$demo/relay.sqlite") \
  > "$demo/testbed.out" 2> "$demo/testbed.log" &
pids+=($!)
relay=
for _ in $(seq 600); do
  relay=$(sed -n 's/^relay listening on \(http[^ ]*\).*/\1/p' "$demo/testbed.out")
  [ -n "$relay" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$demo/testbed.log"; echo "the testbed did not start"; exit 1; }
  sleep 0.1
done
[ -n "$relay" ] || { echo "the testbed did not start within a minute"; exit 1; }
echo "relay: $relay (machine log: $demo/testbed.log)"

say "starting Quorvel signed in to the demo account"
args=(--server "$relay" --sign-in-secret-file "$demo/secret")
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || { echo "no display found: serving Quorvel to a browser instead"; args+=(--serve); }
mkdir -p "$demo/home"
# setsid: its own process group, so that the cleanup reaches everything under it.
HOME=$demo/home XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= \
  setsid bash scripts/private-keyring.sh "$app" "${args[@]}" "$@" &
app_group=$!
wait "$app_group"

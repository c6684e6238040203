#!/usr/bin/env bash
# Installs what is needed, builds the app and starts it. Without a display it
# starts in browser mode and prints the address to open.
set -euo pipefail
cd "$(dirname "$0")/.."
say() { printf '\n==> %s\n' "$*"; }

say "installing system packages"
bash scripts/install-deps.sh

say "installing the web UI's packages"
if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
  (cd web && npm ci --no-audit --no-fund)
fi
say "building the web UI"
(cd web && npm run build)

say "building the app (release)"
cmake --preset release >/dev/null
cmake --build --preset release

app=build/release/shell/quorvel
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  say "starting Quorvel"
  exec "$app" "$@"
else
  say "no display found: serving Quorvel to a browser instead (Ctrl+C to stop)"
  exec "$app" --serve "$@"
fi

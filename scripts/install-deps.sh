#!/usr/bin/env bash
# Installs the system packages the build and the tests need. Idempotent: apt skips
# what is already there, and the package list is refreshed at most once a day.
set -euo pipefail
say() { printf '==> %s\n' "$*"; }

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  clang libclang-rt-14-dev clang-tidy-14 clang-tools-14 clang-format-14
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libsodium-dev libsqlite3-dev libbrotli-dev brotli libicu-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11 libglib2.0-bin
  libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth x11-utils imagemagick zbar-tools dunst
  chromium
  nodejs npm
  ripgrep
)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian's packages on a developer machine
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=(); for p in "${missing[@]}"; do case "$p" in nodejs|npm) ;; *) filtered+=("$p");; esac; done
  missing=("${filtered[@]}")
fi

if [ ${#missing[@]} -eq 0 ]; then
  say "system packages: all present"
  exit 0
fi
say "installing system packages: ${missing[*]}"
stamp=/var/lib/apt/periodic/quorvel-update-stamp
if [ ! -f "$stamp" ] || [ -n "$(find "$stamp" -mmin +1440 2>/dev/null)" ]; then
  $SUDO apt-get update -q
  $SUDO mkdir -p "$(dirname "$stamp")" && $SUDO touch "$stamp"
fi
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

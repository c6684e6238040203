#!/usr/bin/env bash
# End-to-end tests of the real binary: the desktop window under Xvfb and
# browser mode in headless Chromium. Screenshots land in artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
export QUORVEL_BIN=${QUORVEL_BIN:-$PWD/build/asan/shell/quorvel}
exec node --test --test-concurrency=1 web/e2e/

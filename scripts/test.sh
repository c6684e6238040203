#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test suite.
# Prints one line per suite and a closing "suites: N passed, N failed" line;
# exits non-zero when any suite failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# Let ccache share results between checkouts in different folders (CI clones afresh).
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
say() { printf '\n==> %s\n' "$*"; }

say "installing system packages"
bash scripts/install-deps.sh || { echo "suites: 0 passed, 1 failed"; exit 1; }

passed=0; failed=0; results=()
suite() {  # suite NAME COMMAND...
  local name=$1; shift
  say "suite $name"
  local start=$SECONDS
  if "$@"; then passed=$((passed+1)); results+=("PASS $name ($((SECONDS-start)) s)")
  else failed=$((failed+1)); results+=("FAIL $name ($((SECONDS-start)) s)"); fi
}

npm_install() {  # npm ci when the lock file changed since the last install
  local dir=$1
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund)
  else
    echo "$dir: node modules up to date"
  fi
}

build_web() { npm_install web && (cd web && npm run build); }
build_core() {
  cmake --preset asan && cmake --build --preset asan
}
# Many tests wait on sockets and child processes, so three run at once.
core_tests() { ctest --preset asan --parallel 3; }
# clang-tidy and the coroutine reference rule on the C++ changed since main (needs the build's compile commands).
clang_tidy() { bash scripts/clang-tidy.sh; }
# The credential store against a real gnome-keyring on a private D-Bus session.
keyring_test() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    bash scripts/keyring-test.sh build/asan/core/core_tests
}
# The peers the core tests start: the socket.io fixture and the testbed relay and simulator.
# Their install waits on the network, so it runs beside the builds; the suite reports it.
peers_log=$(mktemp); peers_rc=$(mktemp)
(npm_install core/tests/fixtures/socketio && npm_install testbed; echo $? > "$peers_rc") > "$peers_log" 2>&1 &
peers_pid=$!
test_peers() { wait "$peers_pid"; cat "$peers_log"; [ "$(cat "$peers_rc")" = 0 ]; }
web_tests() { (cd web && npm test); }
testbed_tests() { (cd testbed && npm test); }
e2e_tests() { bash scripts/e2e.sh; }
# The demo's keyring wrapper: exit status passed through, nothing left running.
script_tests() { bash scripts/test-private-keyring.sh; }
# Bounded fuzzing of the decoders that face the network: about a minute in all.
fuzz_all() { bash scripts/fuzz.sh 30 && bash scripts/fuzz-formats.sh 30; }

[ -f web/package.json ] && suite web-build build_web
suite core-build build_core
suite clang-tidy clang_tidy
suite test-peers test_peers
suite core-tests core_tests
suite keyring-test keyring_test
suite fuzz fuzz_all
[ -f web/package.json ] && suite web-tests web_tests
[ -f testbed/package.json ] && suite testbed-tests testbed_tests
[ -f scripts/e2e.sh ] && suite e2e-tests e2e_tests
suite script-tests script_tests

say "summary"
printf '%s\n' "${results[@]}"
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

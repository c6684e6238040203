#!/usr/bin/env bash
# Builds the update-validator fuzz target with clang's libFuzzer (plus ASan and
# UBSan) and runs it for a bounded time from the seed corpus.
#   scripts/fuzz-formats.sh [seconds]   (default 30)
# New inputs the run finds go to a scratch corpus under build/, never into the
# committed seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
out=build/fuzz-formats
mkdir -p "$out/corpus"
command -v clang++ >/dev/null || { echo "clang++ not found (scripts/install-deps.sh installs it)" >&2; exit 1; }

sources=(core/fuzz/update_validator_fuzz.cpp core/src/formats/*.cpp core/src/schema/*.cpp core/src/encoding/json_fields.cpp)
bin="$out/update_validator_fuzz"
if [ ! -x "$bin" ] || [ -n "$(find core/fuzz core/src/formats core/src/schema core/src/crypto -newer "$bin" | head -1)" ]; then
  echo "==> building $bin"
  clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Icore/src "${sources[@]}" -lboost_json -o "$bin"
fi

echo "==> fuzzing the update validator for ${seconds}s"
log="$out/last-run.log"
TIMEFORMAT="==> update validator fuzz CPU time: %U s user + %S s system (%R s wall)"
set +e
time (ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$bin" -max_total_time="$seconds" -dict=core/fuzz/update_validator.dict -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$out/corpus" core/fuzz/corpus/update_validator >"$log" 2>&1)
status=$?
set -e
tail -n 25 "$log"
echo "==> update validator fuzz: exit status $status (full log: $log)"
exit "$status"

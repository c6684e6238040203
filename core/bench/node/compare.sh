#!/usr/bin/env bash
# Builds the core's benchmarks, runs them and their Node counterpart on the
# same workload, and prints the core/Node throughput ratios (best of five
# repetitions on each side, so other work on the machine disturbs them less).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench -j2 >/dev/null
[ -d "$here/node_modules" ] || (cd "$here" && npm ci --no-audit --no-fund >/dev/null)

QUORVEL_BENCH_PAGES="$out" ./build/bench/core/core_bench --benchmark_filter='BM_(DecryptMessages|EncryptionCreate|Ingest)' \
  --benchmark_min_time=0.4 --benchmark_repetitions=5 --benchmark_out="$out/core.json" --benchmark_out_format=json >&2
node "$here/bench.mjs" "$out/core.json" "$out"

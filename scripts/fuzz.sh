#!/usr/bin/env bash
# Builds the packet decoder fuzz target with clang's libFuzzer and runs it for a
# bounded time (seconds, default 60). Exits non-zero when the fuzzer finds a fault;
# the crashing input is left in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build/fuzz
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DBOOST_ASIO_NO_DEPRECATED -Icore/src \
  core/fuzz/packet_fuzz.cpp core/src/net/engineio_packet.cpp core/src/net/socketio_packet.cpp \
  -o "$out/packet_fuzz"
cp -n core/fuzz/corpus/packet/* "$out/corpus/" 2>/dev/null || true
cd "$out"
./packet_fuzz -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 corpus 2>&1 | tail -n 25

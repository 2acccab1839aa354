#!/usr/bin/env bash
# Builds the ONNX loader's libFuzzer target with clang (address and undefined-behaviour
# sanitizers) and runs it.
#   infer/fuzz/run.sh [seconds]      default 60; build and findings go to build/fuzz
#   FUZZ_RUNS=N FUZZ_SEED=S infer/fuzz/run.sh   a repeatable run of N inputs
# Skipped when clang 16 is not installed (the engine's std::expected needs it). The seed corpus
# is the operator fixtures.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
source scripts/timing.sh

CXX="${FUZZ_CXX:-$(command -v clang++-16 || true)}"
if [[ -z "$CXX" ]]; then
  echo "clang++-16 not found: loader fuzzing skipped"
  exit 0
fi

out=build/fuzz
cmake -S infer/fuzz -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE= >/dev/null
timed "fuzzing build" cmake --build "$out" -j4

mkdir -p "$out/corpus" "$out/findings"
cp infer/tests/fixtures/*.onnx "$out/corpus/"
# FUZZ_RUNS and FUZZ_SEED make a run repeatable (CI uses them, so that its verdict does not
# depend on luck); otherwise the run is bounded by time with a random seed.
limit=(-max_total_time="$seconds")
[[ -n "${FUZZ_RUNS:-}" ]] && limit=(-runs="$FUZZ_RUNS")
timed "fuzzing" "$out/loader_fuzz" "${limit[@]}" -seed="${FUZZ_SEED:-0}" -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$out/findings/" -print_final_stats=1 "$out/corpus"

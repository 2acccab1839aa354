#!/usr/bin/env bash
# Side-by-side per-frame cost: onnxruntime (onnxruntime-node from npm, whole sequence) and the
# streaming engine (bench/infer_bench, one frame per step). Not part of the build or the tests:
# onnxruntime is installed into a temporary folder, with --ignore-scripts, and removed after.
#   bench/onnxruntime/run.sh [path to infer_bench] [frames]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bench="${1:-$root/build/release/bench/infer_bench}"
frames="${2:-2000}"
archive="$root/../shared/model/DeepFilterNet3_onnx.tar.gz"

[[ -x "$bench" ]] || { echo "infer_bench not found at $bench (build the bench target first)"; exit 1; }
command -v npm >/dev/null || { echo "npm is not installed: onnxruntime comparison skipped"; exit 0; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "== streaming engine (infer_bench)"
"$bench" --benchmark_format=json --benchmark_out="$work/ours.json" --benchmark_out_format=json \
  >/dev/null

echo "== installing onnxruntime-node into $work (scripts disabled)"
(cd "$work" && npm init -y >/dev/null && \
  npm install --ignore-scripts --no-audit --no-fund --loglevel=error onnxruntime-node >/dev/null)
native="$(find "$work/node_modules/onnxruntime-node" -name 'onnxruntime_binding.node' -path '*linux*x64*' | head -n 1)"
if [[ -z "$native" ]]; then
  echo "onnxruntime-node ships no linux/x64 binary in its package: comparison skipped"
  exit 0
fi
echo "native binding shipped in the package: ${native#"$work/"}"

mkdir -p "$work/models"
tar -xzf "$archive" -C "$work/models"
models="$(dirname "$(find "$work/models" -name enc.onnx | head -n 1)")"

cp "$here/ort_bench.mjs" "$work/"
(cd "$work" && node ort_bench.mjs "$models" "$work/ours.json" "$frames")

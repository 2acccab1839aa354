#!/usr/bin/env bash
# Builds Vornix and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
echo "run.sh: the program's main job is not built yet." >&2
exit 1

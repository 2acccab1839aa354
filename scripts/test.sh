#!/usr/bin/env bash
# Builds Vornix and runs every test. Usage: scripts/test.sh [preset]   (release, sanitize, tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
scripts/setup-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# As many tests at once as the machine has cores; those that keep time with a real clock run
# alone (they are marked RUN_SERIAL).
ctest --preset "$preset" -j "$(nproc)"

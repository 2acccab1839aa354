#!/usr/bin/env bash
# Builds Vornix and runs every test. Usage: scripts/test.sh [preset]   (release, sanitize, tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
scripts/setup-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"

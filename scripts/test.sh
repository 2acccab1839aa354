#!/usr/bin/env bash
# Builds Vornix and runs every test. Usage: scripts/test.sh [preset]   (release, sanitize, tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
scripts/setup-deps.sh test
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# As many tests at once as the machine has cores; those that keep time with a real clock run
# alone (they are marked RUN_SERIAL). A test that fails is run once more: the sound-server tests
# judge audio that a virtual machine's host may stall for tens of milliseconds at a time, and a
# fault in the code fails both runs.
ctest --preset "$preset" -j "$(nproc)" --repeat until-pass:2

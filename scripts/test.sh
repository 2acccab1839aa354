#!/usr/bin/env bash
# Builds Vornix and runs every test. Usage: scripts/test.sh [preset [ctest options...]]
#   preset: release (the default), sanitize or tsan; ctest options select tests, e.g. -R Pulse.
#
# In CI (CI=true) a skipped test fails the run unless scripts/ci-expected-skips.txt names it.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
shift || true
source scripts/timing.sh
scripts/setup-deps.sh test
cmake --preset "$preset" >/dev/null
timed "build ($preset)" cmake --build --preset "$preset"

results="$PWD/build/$preset/Testing"
mkdir -p "$results"
rm -f "$results"/once.* "$results"/sound-server.*
status=0
# As many tests at once as the machine has cores; those that keep time with a real clock run
# alone (they are marked RUN_SERIAL). Each test gets one try, except those that keep time on a
# real sound server (label sound_server): a virtual machine's host may stall the server's audio
# for tens of milliseconds, so a failure there gets a second try, and a fault in the code fails
# both. The second try applies to every test of one ctest run, hence two runs.
once() {
  ctest --preset "$preset" -j "$(nproc)" -LE sound_server --no-tests=ignore \
    --output-junit "$results/once.xml" "$@" 2>&1 | tee "$results/once.log"
}
with_second_try() {
  ctest --preset "$preset" -j "$(nproc)" -L sound_server --repeat until-pass:2 --no-tests=ignore \
    --output-junit "$results/sound-server.xml" "$@" 2>&1 | tee "$results/sound-server.log"
}
timed "tests with one try ($preset)" once "$@" || status=1
timed "sound-server tests ($preset)" with_second_try "$@" || status=1

# A test that needed its second try shows as a line "Test #n: name ... result" without the
# "k/n " counter of a first try; it is named by the first word of its name, as below.
echo
echo "== tests given a second try ($preset)"
retried=$(sed -nE 's/^ +Test +#[0-9]+: ([^ ]+) .*(Passed|\*\*\*.*[^ ]) +[0-9.]+ sec$/  \1: \2/p' \
  "$results/sound-server.log")
if [ -n "$retried" ]; then
  sed -E 's/: Passed$/: passed on the second try/; s/: \*\*\*(.*)$/: \1 on the second try too/' \
    <<<"$retried"
else
  echo "  none"
fi

# Skipped and disabled tests, with their reasons (see scripts/skipped-tests.sh).
junit=()
for file in "$results/once.xml" "$results/sound-server.xml"; do
  [ ! -f "$file" ] || junit+=("$file")
done
echo "== skipped tests ($preset)"
scripts/skipped-tests.sh scripts/ci-expected-skips.txt "${junit[@]}" || status=1
# Run on its own (not as a phase of .ci/run), it ends with the time of its phases.
[ "$VORNIX_PHASE_DEPTH" -gt 0 ] || timing_summary
exit "$status"

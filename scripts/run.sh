#!/usr/bin/env bash
# Builds Vornix and starts it on this desktop:
#
#   scripts/run.sh
#
# Vornix shows its icon in the panel and its card at the top right of the screen; turn cleaning
# on there (or from the icon's menu) and pick "Vornix Microphone" in a call or recording program.
# Vornix creates its virtual microphone on the desktop's sound server when it is missing.
#
# Only what building and running need is installed; the desktop's own PulseAudio or PipeWire
# server is used, never a second one. The offline enhancement of a recording is
# scripts/enhance-recording.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: Vornix needs a graphical desktop session (DISPLAY or WAYLAND_DISPLAY is not set) with a status-notifier panel and a PulseAudio or PipeWire sound server." >&2
  exit 1
fi

scripts/setup-deps.sh run
cmake --preset program >/dev/null
cmake --build --preset program

# The desktop's server, named in one line; without one Vornix shows "No sound server" until one
# answers.
scripts/sound-server.sh || true

exec build/program/app/vornix

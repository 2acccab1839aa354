#!/usr/bin/env bash
# Builds Vornix and starts it on this desktop:
#
#   scripts/run.sh
#
# Vornix shows its icon in the panel and its card at the top right of the screen; turn cleaning
# on there (or from the icon's menu) and pick "Vornix Microphone" in a call or recording program.
# The virtual microphone is installed for this session of the sound server when it is missing
# (scripts/virtual-mic.sh install --persist keeps it across restarts).
#
# The offline enhancement of a recording is scripts/enhance-recording.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: Vornix needs a graphical desktop session (DISPLAY or WAYLAND_DISPLAY is not set) with a status-notifier panel and a PulseAudio or PipeWire sound server." >&2
  exit 1
fi

scripts/setup-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vornix

if ! pactl info >/dev/null 2>&1; then
  echo "run.sh: Vornix needs a running PulseAudio or PipeWire (pipewire-pulse) sound server; none answers." >&2
  exit 1
fi
scripts/virtual-mic.sh install

exec build/release/app/vornix

#!/usr/bin/env bash
# Says in one line which sound server answers: PulseAudio, PipeWire (through its PulseAudio
# server, which names itself "PulseAudio (on PipeWire ...)"), or none; fails when none answers.
set -euo pipefail

if server=$(pactl info 2>/dev/null | sed -n 's/^Server Name: //p') && [ -n "$server" ]; then
  case "$server" in
    *PipeWire*) echo "sound server: PipeWire ($server)" ;;
    *) echo "sound server: PulseAudio ($server)" ;;
  esac
else
  echo "sound server: none answers (Vornix needs PulseAudio or PipeWire with pipewire-pulse)"
  exit 1
fi

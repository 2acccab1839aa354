#!/usr/bin/env bash
# Removes the noise from a recording, offline, exactly as the program's real-time worker does:
#
#   scripts/enhance-recording.sh [noisy.wav [clean.wav]]
#
# Without arguments it makes a noisy recording first (a synthetic voice with background noise).
# The recording is enhanced hop by hop at 48 kHz and the cost per hop is printed.
set -euo pipefail
caller="$PWD"
cd "$(dirname "$0")/.."
EXTRA_PACKAGES="sox espeak-ng" scripts/setup-deps.sh test
cmake --preset release >/dev/null
cmake --build --preset release --target enhance_file

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
in_caller_dir() { case "$1" in /*) echo "$1" ;; *) echo "$caller/$1" ;; esac; }
noisy="${1:-}"
clean="$(in_caller_dir "${2:-clean.wav}")"
if [ -n "$noisy" ]; then
  noisy="$(in_caller_dir "$noisy")"
else
  noisy="$caller/noisy.wav"
  espeak-ng -s 150 -w "$work/voice.wav" \
    "Vornix removes background noise from your microphone while you speak."
  sox "$work/voice.wav" -r 48000 -c 1 "$work/voice48.wav" pad 0.5 0.5
  seconds="$(soxi -D "$work/voice48.wav")"
  sox -n -r 48000 -c 1 "$work/noise.wav" synth "$seconds" pinknoise vol 0.08
  sox -m "$work/voice48.wav" "$work/noise.wav" "$noisy"
  echo "enhance-recording.sh: made $noisy (synthetic voice with pink noise)"
fi

sox "$noisy" -r 48000 -c 1 -t f32 -e floating-point "$work/in.f32" remix 1
build/release/bench/enhance_file "$work/in.f32" "$work/out.f32"
sox -r 48000 -c 1 -t f32 -e floating-point "$work/out.f32" -b 16 "$clean"
echo "enhance-recording.sh: wrote $clean (noise removed; 30 ms later than the input)"

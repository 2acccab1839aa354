#!/usr/bin/env bash
# Creates or removes the Vornix virtual microphone on the user's PulseAudio or PipeWire server.
#
#   scripts/virtual-mic.sh install [--persist]   # add it now (and, with --persist, at every login)
#   scripts/virtual-mic.sh remove                # take it away again, including the saved set-up
#
# The virtual microphone is two server objects, installed apart from the program:
# - a null sink named com.kestovar.vornix.output, the device that Vornix finds by that name and
#   plays the cleaned voice into (mono, 48 kHz);
# - a remap source over that sink's monitor, described "Vornix Microphone", which call and
#   recording programs see as an ordinary microphone.
# On PipeWire, Vornix itself makes the same shape natively when it is missing (a null sink and a
# virtual source named alike, linked monitor to input); each side finds and removes the other's.
set -euo pipefail

readonly uid="com.kestovar.vornix.output"
readonly source_name="vornix_microphone"
readonly sink_args="sink_name=${uid} format=float32le rate=48000 channels=1 channel_map=mono sink_properties='device.description=\"Vornix Output\"'"
readonly source_args="source_name=${source_name} master=${uid}.monitor format=float32le rate=48000 channels=1 channel_map=mono source_properties='device.description=\"Vornix Microphone\"'"
readonly begin_mark="# vornix virtual microphone: begin"
readonly end_mark="# vornix virtual microphone: end"

die() {
  echo "virtual-mic: $*" >&2
  exit 1
}

usage() {
  echo "usage: $0 install [--persist] | remove" >&2
  exit 2
}

command -v pactl >/dev/null || die "pactl is missing (Debian package pulseaudio-utils)"
server_info=$(pactl info 2>/dev/null) || die "no PulseAudio or PipeWire server answers"

on_pipewire() { grep -q "on PipeWire" <<<"$server_info"; }

config_home="${XDG_CONFIG_HOME:-$HOME/.config}"
pipewire_conf="$config_home/pipewire/pipewire-pulse.conf.d/vornix-virtual-mic.conf"
pulse_conf="$config_home/pulse/default.pa"

# Module indexes of our objects, the microphone first.
our_modules() {
  pactl list short modules | awk -v sink="sink_name=${uid}" -v source="source_name=${source_name}" '
    index($0, source) { print $1 }
    index($0, sink) { sinks = sinks $1 "\n" }
    END { printf "%s", sinks }'
}

has_sink() { pactl list short sinks | awk '{ print $2 }' | grep -qx "$uid"; }
has_source() { pactl list short sources | awk '{ print $2 }' | grep -qx "$source_name"; }

# The user's default output and input, when they are real devices of the server (not ours, and
# not the placeholder a server shows when it has none).
current_default() {
  local kind="$1" name
  name=$(pactl "get-default-$kind" 2>/dev/null) || return 0
  case "$name" in
    "" | "@DEFAULT_SINK@" | "@DEFAULT_SOURCE@" | auto_null | auto_null.monitor | "$uid" | "$uid.monitor" | "$source_name") return 0 ;;
  esac
  if pactl list short "${kind}s" | awk '{ print $2 }' | grep -qx "$name"; then echo "$name"; fi
}

# A session manager may make a new sink the default output (PipeWire's WirePlumber does when the
# user never chose one), and the user would then hear nothing. Choosing the current defaults
# explicitly first keeps them; they are checked again once our devices are in.
keep_defaults() {
  [ -z "$1" ] || pactl set-default-sink "$1"
  [ -z "$2" ] || pactl set-default-source "$2"
}

install_now() {
  local sink source
  sink=$(current_default sink)
  source=$(current_default source)
  keep_defaults "$sink" "$source"
  has_sink || pactl load-module module-null-sink "$sink_args" >/dev/null
  has_source || pactl load-module module-remap-source "$source_args" >/dev/null
  keep_defaults "$sink" "$source"
  echo "virtual-mic: \"Vornix Microphone\" is available"
}

persist() {
  if on_pipewire; then
    mkdir -p "$(dirname "$pipewire_conf")"
    cat >"$pipewire_conf" <<CONF
# Written by Vornix's virtual-mic.sh: the virtual microphone, loaded at every start.
pulse.cmd = [
  { cmd = "load-module" args = "module-null-sink ${sink_args//\"/\\\"}" flags = [ ] }
  { cmd = "load-module" args = "module-remap-source ${source_args//\"/\\\"}" flags = [ ] }
]
CONF
    echo "virtual-mic: saved in $pipewire_conf"
  else
    mkdir -p "$(dirname "$pulse_conf")"
    if [ ! -f "$pulse_conf" ]; then
      # A user default.pa replaces the system one: keep loading the system's set-up first.
      printf '.include /etc/pulse/default.pa\n' >"$pulse_conf"
    fi
    unpersist_pulse
    {
      echo "$begin_mark"
      echo "load-module module-null-sink $sink_args"
      echo "load-module module-remap-source $source_args"
      echo "$end_mark"
    } >>"$pulse_conf"
    echo "virtual-mic: saved in $pulse_conf"
  fi
}

unpersist_pulse() {
  [ -f "$pulse_conf" ] || return 0
  local kept
  kept=$(awk -v begin="$begin_mark" -v end="$end_mark" '
    $0 == begin { skip = 1; next }
    $0 == end { skip = 0; next }
    !skip { print }' "$pulse_conf")
  printf '%s\n' "$kept" >"$pulse_conf"
}

# On PipeWire, Vornix makes the same two devices itself as nodes of the daemon, outside any module.
remove_nodes() {
  on_pipewire && command -v pw-cli >/dev/null || return 0
  local node id
  for node in "$source_name" "$uid"; do
    for id in $(pw-cli ls Node | awk -v name="node.name = \"$node\"" '
      $1 == "id" { id = $2; sub(",", "", id) }
      index($0, name) { print id }'); do
      pw-cli destroy "$id" >/dev/null
    done
  done
}

remove() {
  local module
  for module in $(our_modules); do pactl unload-module "$module"; done
  remove_nodes
  rm -f "$pipewire_conf"
  unpersist_pulse
  echo "virtual-mic: removed"
}

case "${1:-}" in
  install)
    case "${2:-}" in
      "") install_now ;;
      --persist) install_now && persist ;;
      *) usage ;;
    esac
    ;;
  remove)
    [ $# -eq 1 ] || usage
    remove
    ;;
  *) usage ;;
esac

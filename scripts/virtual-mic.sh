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
# A file-size limit fails the write that exceeds it, as a full disk does, instead of ending the
# script before it can say so.
trap '' XFSZ

readonly uid="com.kestovar.vornix.output"
readonly source_name="vornix_microphone"
# The low session priority keeps a session manager (PipeWire's WirePlumber) from making the new
# devices the default output or input while the user has devices of their own; PulseAudio itself
# ignores it. The arguments are the program's own, so that either creator's devices are alike.
readonly low_priority="priority.session=-1"
readonly sink_args="sink_name=${uid} format=float32le rate=48000 channels=1 channel_map=mono sink_properties='device.description=\"Vornix Output\" ${low_priority}'"
readonly source_args="source_name=${source_name} master=${uid}.monitor format=float32le rate=48000 channels=1 channel_map=mono source_properties='device.description=\"Vornix Microphone\" ${low_priority}'"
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

# Every question to a server has a deadline: a server that hangs fails the script instead of
# holding it for good.
readonly deadline=10
pactl() { timeout "$deadline" pactl "$@"; }
pw-cli() { timeout "$deadline" pw-cli "$@"; }
pw-link() { timeout "$deadline" pw-link "$@"; }
pw-metadata() { timeout "$deadline" pw-metadata "$@"; }
server_info=$(pactl info 2>/dev/null) || die "no PulseAudio or PipeWire server answers"

on_pipewire() { grep -q "on PipeWire" <<<"$server_info"; }

# pw-cli asks the daemon that PIPEWIRE_REMOTE or the runtime folder names, which need not be the
# one behind the PulseAudio server that pactl asks (PULSE_SERVER may name another): the two give
# the same cookie when they are one.
same_daemon() {
  local cookie daemon
  cookie=$(awk '$1 == "Cookie:" { sub(":", "", $2); print $2 }' <<<"$server_info")
  daemon=$(pw-cli info 0 2>/dev/null | awk '$1 == "cookie:" { print $2 }') || return 1
  [ -n "$cookie" ] && [ -n "$daemon" ] && [ "$(printf '%08x' "$daemon")" = "$cookie" ]
}
pipewire_daemon=no
if on_pipewire && command -v pw-cli >/dev/null && same_daemon; then pipewire_daemon=yes; fi

# With the daemon at hand, PipeWire's copies of a device are told apart by node id, whoever made
# them (this script through PipeWire's PulseAudio server, or Vornix natively).
by_node() { [ "$pipewire_daemon" = yes ]; }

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

# On PipeWire a device Vornix has just made natively is a node of the daemon before PipeWire's
# PulseAudio server lists it: the daemon is asked too, so that it is not made twice.
has_node() {
  by_node || return 1
  pw-cli ls Node 2>/dev/null | grep -F "node.name = \"$1\"" >/dev/null
}
has_sink() { pactl list short sinks | awk '{ print $2 }' | grep -qx "$uid" || has_node "$uid"; }
has_source() {
  pactl list short sources | awk '{ print $2 }' | grep -qx "$source_name" || has_node "$source_name"
}

ours() {
  case "$1" in
    "$uid" | "$uid.monitor" | "$source_name") return 0 ;;
  esac
  return 1
}

# Whether the server lists a `kind` (sink or source) named exactly `name`.
listed() { pactl list short "$1s" | awk -F '\t' -v name="$2" '$2 == name { found = 1 } END { exit !found }'; }

# The default output or input in force, when it is a real device of the server (not the
# placeholder a server shows when it has none).
current_default() {
  local kind="$1" name
  name=$(pactl "get-default-$kind" 2>/dev/null) || return 0
  case "$name" in
    "" | "@DEFAULT_SINK@" | "@DEFAULT_SOURCE@" | auto_null | auto_null.monitor) return 0 ;;
  esac
  if listed "$kind" "$name"; then printf '%s\n' "$name"; fi
}

# `text` as a JSON string.
json_string() {
  local LC_ALL=C text="$1" escaped="" char at
  for ((at = 0; at < ${#text}; at++)); do
    char="${text:at:1}"
    case "$char" in
      '"' | \\) escaped+="\\$char" ;;
      [[:cntrl:]]) escaped+=$(printf '\\u%04x' "'$char") ;;
      *) escaped+="$char" ;;
    esac
  done
  printf '"%s"' "$escaped"
}

# Makes `name` the chosen default `kind`. PipeWire's PulseAudio server writes the name into the
# "default" metadata as it is, which is malformed JSON for a name with a quote or a backslash: such
# a name is written by this script, escaped, into the daemon's metadata, or left unchosen where
# the daemon is not at hand.
choose_default() {
  local kind="$1" name="$2" node
  case "$name" in
    *'"'* | *\\* | *[[:cntrl:]]*) ;;
    *)
      pactl "set-default-$kind" "$name"
      return
      ;;
  esac
  if ! on_pipewire; then
    pactl "set-default-$kind" "$name"
    return
  fi
  if ! by_node; then
    echo "virtual-mic: the default $kind was not put back: its name cannot be written safely here" >&2
    return 0
  fi
  # A sink's monitor is the default input by the sink's node.
  node="$name"
  if [ "$kind" = source ] && [[ "$name" == *.monitor ]] && listed sink "${name%.monitor}"; then
    node="${name%.monitor}"
  fi
  pw-metadata -n default 0 "default.configured.audio.$kind" "{\"name\":$(json_string "$node")}" \
    Spa:String:JSON >/dev/null
}

# A server picks a default itself where nobody chose one, and may pick a new device (PulseAudio
# does). A default that moved to one of ours is chosen back to what it was, where that is still
# there; any other is left alone: choosing it would make it the user's choice, and a default
# nobody chose must stay free to follow the devices the user plugs in.
put_back_default() {
  local kind="$1" before="$2" now
  [ -n "$before" ] && ! ours "$before" || return 0
  now=$(pactl "get-default-$kind" 2>/dev/null) || return 0
  ours "$now" && listed "$kind" "$before" || return 0
  choose_default "$kind" "$before" ||
    echo "virtual-mic: the default $kind could not be put back to $before" >&2
}

# Node ids of the daemon's nodes named `name`, lowest first.
node_ids() {
  pw-cli ls Node 2>/dev/null | awk -v name="node.name = \"$1\"" '
    $1 == "id" { id = $2; sub(",", "", id) }
    index($0, name) { print id }' | sort -n
}

# Removes the node `id`: through the module that made it when PipeWire's PulseAudio server
# made it, else on the daemon. A node that no module owns (Vornix made it natively) shows the
# owner 4294967295, no module's index. Another creator may have removed it already.
remove_node() {
  local id="$1" module
  module=$({ pactl list sinks && pactl list sources; } 2>/dev/null | awk -v id="object.id = \"$id\"" '
    /^(Sink|Source) #/ { owner = "" }
    $1 == "Owner" && $2 == "Module:" && $3 != "4294967295" { owner = $3 }
    index($0, id) && owner != "" { print owner; exit }')
  if [ -n "$module" ]; then
    pactl unload-module "$module" 2>/dev/null || true
  else
    pw-cli destroy "$id" >/dev/null 2>&1 || true
  fi
}

# More than one copy of a device comes from creators that raced without the lock (see
# take_turn). Every creator, this script and Vornix alike, keeps the same one and removes the
# others, so that they end with one whatever the order: the copy with the lowest node id on
# PipeWire, else the one of the lowest module index. A creator that kept only its own, or
# removed only its own, could leave two, or none.
keep_lowest() {
  local module="$1" key="$2" name="$3" copy
  if by_node; then
    for copy in $(node_ids "$name" | tail -n +2); do remove_node "$copy"; done
    return 0
  fi
  for copy in $(pactl list short modules | awk -F '\t' -v module="$module" -v key=" $key " '
    $2 == module && index(" " $3 " ", key) { print $1 }' | sort -n | tail -n +2); do
    pactl unload-module "$copy" 2>/dev/null || true
  done
}

# Loads `module` with `args` when `present` does not find the device. A failed load is fine when
# `present` then finds it (another creator's came first).
load_missing() {
  local module="$1" args="$2" present="$3"
  "$present" && return 0
  pactl load-module "$module" "$args" >/dev/null || "$present" ||
    die "the server refuses to load $module"
}

# On PipeWire the microphone hears the sink only through a link from the sink's monitor to the
# source (or to the input of PipeWire's remap source).
linked() {
  by_node || return 0
  { pw-cli ls Node && pw-cli ls Link; } 2>/dev/null | awk \
    -v sink="node.name = \"$uid\"" -v source="node.name = \"$source_name\"" \
    -v remap="node.name = \"input.$source_name\"" '
    $1 == "id" { id = $2; sub(",", "", id) }
    index($0, sink) { sinks[id] = 1 }
    index($0, source) || index($0, remap) { inputs[id] = 1 }
    $1 == "link.output.node" { from = $3; gsub("\"", "", from) }
    $1 == "link.input.node" {
      to = $3; gsub("\"", "", to)
      if ((from in sinks) && (to in inputs)) found = 1
    }
    END { exit !found }'
}

# Links the sink's monitor to the source's input (PipeWire's remap source has its own input
# node), port by port; the links stay when pw-link ends.
link_source() {
  by_node || return 0
  local input outputs inputs port
  input="input.$source_name"
  [ -n "$(node_ids "$input")" ] || input="$source_name"
  mapfile -t outputs < <(pw-link -o 2>/dev/null | awk -v p="$uid:monitor_" 'index($0, p) == 1')
  mapfile -t inputs < <(pw-link -i 2>/dev/null | awk -v p="$input:input_" 'index($0, p) == 1')
  for port in "${!outputs[@]}"; do
    [ -z "${inputs[$port]:-}" ] || pw-link "${outputs[$port]}" "${inputs[$port]}" 2>/dev/null || true
  done
}

# The number of copies of the device `name` of `kind` (sink or source): the daemon's nodes of
# that name where it is at hand (it has each before PipeWire's PulseAudio server lists it), else
# the server's devices.
copies() {
  local kind="$1" name="$2"
  if by_node; then
    node_ids "$name" | wc -l
  else
    pactl list short "${kind}s" | awk -F '\t' -v name="$name" '$2 == name { n++ } END { print n + 0 }'
  fi
}

# Whether the microphone is whole: one sink, one source and what feeds the one into the other.
# The session manager links a new source to its sink a moment after both are in, but leaves one
# unlinked whose sink went away and came back (a racing creator removed its copy): after two
# seconds this script links it itself, and after five it gives up. A copy that was just removed
# may still be listed for a moment.
whole() {
  local link_at=$((SECONDS + 2)) give_up_at=$((SECONDS + 5))
  while :; do
    has_sink && has_source || return 1
    if [ "$(copies sink "$uid")" -eq 1 ] && [ "$(copies source "$source_name")" -eq 1 ] && linked; then
      return 0
    fi
    [ "$SECONDS" -lt "$give_up_at" ] || return 1
    if [ "$SECONDS" -ge "$link_at" ]; then
      link_source
      link_at=$give_up_at
    fi
    sleep 0.1
  done
}

# Vornix creates the same devices itself when they are missing: creators on this machine look
# for them and create what is missing one at a time, under this lock (a holder that hangs is
# waited for a few seconds only).
take_turn() {
  local lock="${XDG_RUNTIME_DIR:-/tmp}/vornix-virtual-mic.lock"
  { : >>"$lock"; } 2>/dev/null || true
  [ -r "$lock" ] || return 0
  exec 9<"$lock" || return 0
  flock -w 5 9 || true
}

# The lock covers looking and creating only: the other creators wait for it a few seconds at most,
# and the session manager's link can take longer than that on a busy machine.
end_turn() { exec 9<&-; }

# Makes what is missing and looks again: without the lock, another creator that raced this one
# may have removed a copy this one counted on (a source goes with the sink it was made over).
install_now() {
  local sink source _
  sink=$(current_default sink)
  source=$(current_default source)
  for _ in 1 2 3; do
    take_turn
    load_missing module-null-sink "$sink_args" has_sink
    keep_lowest module-null-sink "sink_name=$uid" "$uid"
    load_missing module-remap-source "$source_args" has_source
    keep_lowest module-remap-source "source_name=$source_name" "$source_name"
    end_turn
    if whole; then
      put_back_default sink "$sink"
      put_back_default source "$source"
      echo "virtual-mic: \"Vornix Microphone\" is available"
      return 0
    fi
  done
  put_back_default sink "$sink"
  put_back_default source "$source"
  die "\"Vornix Microphone\" did not come up whole: its sink, its source or the link between them is missing"
}

# The file that writing to `path` changes: `path` itself, or, when it is a symbolic link (a
# dotfiles repository's copy, say), the file its chain of links ends at. A link that leads nowhere
# is refused rather than replaced: the user meant it to lead somewhere.
written_file() {
  local path="$1" target
  if [ ! -L "$path" ]; then
    echo "$path"
    return 0
  fi
  case "$(find "$path" -maxdepth 0 -printf '%Y' 2>/dev/null)" in
    f) ;;
    L) die "$path is a loop of symbolic links: left as it was" ;;
    N) die "$path is a symbolic link to a file that does not exist: left as it was" ;;
    *) die "$path is a symbolic link to something other than a file: left as it was" ;;
  esac
  target=$(readlink -e -- "$path") || die "cannot follow the symbolic link $path: left as it was"
  echo "$target"
}

# Refuses, before anything is changed, a saved set-up that could not be written through.
check_links() {
  local path
  for path in "$@"; do written_file "$path" >/dev/null || exit 1; done
}

# Replaces `file` with what the command after it prints: written into a temporary file beside it
# and renamed over it, so that an interrupt or a full disk leaves the old file whole. Through a
# symbolic link, the file it leads to is replaced and the link stays.
replace_file() {
  local file temporary
  file=$(written_file "$1") || exit 1
  shift
  mkdir -p "$(dirname "$file")"
  temporary=$(mktemp "$file.XXXXXX") || die "cannot write beside $file"
  if ! "$@" >"$temporary"; then
    rm -f "$temporary"
    die "cannot write $file: it is left as it was"
  fi
  if [ -f "$file" ]; then chmod --reference="$file" "$temporary" 2>/dev/null || true; fi
  if ! mv -fT "$temporary" "$file"; then
    rm -f "$temporary"
    die "cannot write $file: it is left as it was"
  fi
}

pipewire_drop_in() {
  cat <<CONF
# Written by Vornix's virtual-mic.sh: the virtual microphone, loaded at every start.
pulse.cmd = [
  { cmd = "load-module" args = "module-null-sink ${sink_args//\"/\\\"}" flags = [ ] }
  { cmd = "load-module" args = "module-remap-source ${source_args//\"/\\\"}" flags = [ ] }
]
CONF
}

# What a drop-in reached through a link holds once the virtual microphone is removed: the link is
# the user's and stays, and it no longer loads anything.
pipewire_drop_in_removed() {
  echo "# Written by Vornix's virtual-mic.sh: the virtual microphone was removed."
}

unpersist_pipewire() {
  if [ -L "$pipewire_conf" ]; then
    replace_file "$pipewire_conf" pipewire_drop_in_removed
  else
    rm -f "$pipewire_conf"
  fi
}

# A begin mark without its end mark: what follows it may be the user's own set-up, so the file is
# not touched.
check_marks() {
  [ -f "$pulse_conf" ] || return 0
  awk -v begin="$begin_mark" -v end="$end_mark" '
    $0 == begin { open = 1 }
    $0 == end { open = 0 }
    END { exit open }' "$pulse_conf" ||
    die "$pulse_conf has the line \"$begin_mark\" without \"$end_mark\" after it: left as it is"
}

pulse_without_ours() {
  awk -v begin="$begin_mark" -v end="$end_mark" '
    $0 == begin { skip = 1; next }
    $0 == end { skip = 0; next }
    !skip { print }' "$pulse_conf"
}

pulse_with_ours() {
  if [ -f "$pulse_conf" ]; then
    pulse_without_ours || return 1
  else
    # A user default.pa replaces the system one: keep loading the system's set-up first.
    echo ".include /etc/pulse/default.pa" || return 1
  fi
  printf '%s\n' "$begin_mark" "load-module module-null-sink $sink_args" \
    "load-module module-remap-source $source_args" "$end_mark"
}

persist() {
  if on_pipewire; then
    replace_file "$pipewire_conf" pipewire_drop_in
    echo "virtual-mic: saved in $pipewire_conf"
  else
    check_marks
    replace_file "$pulse_conf" pulse_with_ours
    echo "virtual-mic: saved in $pulse_conf"
  fi
}

unpersist_pulse() {
  [ -f "$pulse_conf" ] || return 0
  check_marks
  grep -qxF "$begin_mark" "$pulse_conf" || return 0
  replace_file "$pulse_conf" pulse_without_ours
}

# On PipeWire, Vornix makes the same two devices itself as nodes of the daemon, outside any module.
# A node of an unloaded module may still be listed for a moment, and its destruction then fails:
# what counts is that none is left.
remove_nodes() {
  by_node || return 0
  local node id give_up_at=$((SECONDS + 5))
  for node in "$source_name" "$uid"; do
    for id in $(node_ids "$node"); do pw-cli destroy "$id" >/dev/null 2>&1 || true; done
  done
  until [ -z "$(node_ids "$source_name")$(node_ids "$uid")" ]; do
    [ "$SECONDS" -lt "$give_up_at" ] || die "the daemon keeps a node of the virtual microphone"
    sleep 0.1
  done
}

remove() {
  local module
  for module in $(our_modules); do pactl unload-module "$module"; done
  remove_nodes
  unpersist_pipewire
  unpersist_pulse
  echo "virtual-mic: removed"
}

case "${1:-}" in
  install)
    case "${2:-}" in
      "") install_now ;;
      --persist)
        if on_pipewire; then check_links "$pipewire_conf"; else check_links "$pulse_conf"; fi
        install_now && persist
        ;;
      *) usage ;;
    esac
    ;;
  remove)
    [ $# -eq 1 ] || usage
    check_links "$pipewire_conf" "$pulse_conf"
    remove
    ;;
  *) usage ;;
esac

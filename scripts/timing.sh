# shellcheck shell=bash
# Times the phases of a script (sourced by scripts/test.sh, infer/fuzz/run.sh and .ci/run).
#   timed <name> <command...>   runs the command, then prints "== <name>: <wall> (processor <cpu>)"
#                               and returns the command's status
#   timing_summary              prints every phase timed so far, those of the scripts it ran too
# The processor time is what the command's processes used on all cores together (user and
# system, of every process it waited for), so that a busy shared machine shows as a longer wall
# time but about the same processor time. Phases go to the file named by VORNIX_PHASE_TIMES,
# which the outermost script sets, so that its summary also lists the phases of the scripts it
# ran.

if [ -z "${VORNIX_PHASE_TIMES:-}" ]; then
  VORNIX_PHASE_TIMES="$(mktemp "${TMPDIR:-/tmp}/vornix-phases.XXXXXX")"
  export VORNIX_PHASE_TIMES
  trap 'rm -f "$VORNIX_PHASE_TIMES"' EXIT
fi
# How deep the phase being run is nested in others: the summary indents it that much more.
export VORNIX_PHASE_DEPTH="${VORNIX_PHASE_DEPTH:-0}"

# Processor time, in clock ticks, of every child process this shell has waited for (the fields
# cutime and cstime of /proc/<pid>/stat, counted after the command name, which may hold spaces).
_timing_child_ticks() {
  local stat
  stat=$(</proc/$$/stat)
  stat=${stat##*) }
  local fields
  read -ra fields <<<"$stat"
  echo $((fields[13] + fields[14]))
}

# Seconds as "1 h 02 min 03 s", "2 min 03 s" or "3 s".
_timing_format() {
  local s=$1
  if ((s >= 3600)); then
    printf '%d h %02d min %02d s' $((s / 3600)) $((s % 3600 / 60)) $((s % 60))
  elif ((s >= 60)); then
    printf '%d min %02d s' $((s / 60)) $((s % 60))
  else
    printf '%d s' "$s"
  fi
}

timed() {
  local name=$1
  shift
  local depth=$VORNIX_PHASE_DEPTH started ticks status=0
  started=$(date +%s%N)
  ticks=$(_timing_child_ticks)
  VORNIX_PHASE_DEPTH=$((depth + 1))
  "$@" || status=$?
  VORNIX_PHASE_DEPTH=$depth
  local wall=$((($(date +%s%N) - started) / 1000000000))
  local cpu=$((($(_timing_child_ticks) - ticks) / $(getconf CLK_TCK)))
  local line
  line="$name: $(_timing_format "$wall") (processor $(_timing_format "$cpu"))"
  [ "$status" -eq 0 ] || line+=", failed"
  echo "== $line"
  # Keyed by when it started, so that a phase comes before the phases it ran.
  printf '%s\t%*s%s\n' "$started" $((2 * depth)) "" "$line" >>"$VORNIX_PHASE_TIMES"
  return "$status"
}

timing_summary() {
  echo "== time of each phase"
  sort -n -k1,1 "$VORNIX_PHASE_TIMES" | cut -f2- | sed 's/^/  /'
}

#!/usr/bin/env bash
# Lists the tests that did not run, from CTest's JUnit files, each with its reason: tests that
# skipped themselves ("notrun", the reason in the test's output) and disabled tests ("disabled":
# CTest's DISABLED property, which GoogleTest's DISABLED_ tests carry once discovered), which
# neither fail a run nor show in its results otherwise. A test is named by the first word of its
# name (a parameterised test's name goes on with a comment on its parameter). In CI (CI=true) it
# fails when it lists a test that the expected-skips file does not name.
# Usage: scripts/skipped-tests.sh expected-skips-file junit-file...
set -euo pipefail
expected="$1"
shift

skips=$(awk '
  /<testcase / { match($0, /name="[^" ]*/); name = substr($0, RSTART + 6, RLENGTH - 6)
                 notrun = ($0 ~ /status="notrun"/); reason = ""
                 if ($0 ~ /status="disabled"/) { notrun = 1; reason = "disabled" }
                 next }
  notrun && reason == "" && previous ~ /: Skipped$/ {
    reason = $0; gsub(/&quot;/, "\"", reason); gsub(/&apos;/, "'"'"'", reason)
    gsub(/&lt;/, "<", reason); gsub(/&gt;/, ">", reason); gsub(/&amp;/, "\\&", reason) }
  /<\/testcase>/ && notrun { print name "\t" reason; notrun = 0 }
  { previous = $0 }' "$@" /dev/null)
if [ -z "$skips" ]; then
  echo "  none"
  exit 0
fi
unexpected=0
while IFS=$'\t' read -r name reason; do
  if awk -v name="$name" '$1 == name { found = 1 } END { exit !found }' "$expected"; then
    echo "  $name: $reason (expected)"
  else
    echo "  $name: $reason"
    unexpected=1
  fi
done <<<"$skips"
if [ "${CI:-}" = true ] && [ "$unexpected" = 1 ]; then
  echo "skipped-tests.sh: tests were skipped that $expected does not expect" >&2
  exit 1
fi

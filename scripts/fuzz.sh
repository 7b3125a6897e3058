#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz) and fuzzes each in turn for the given number of
# seconds. Inputs that reach new code are merged into fuzz/corpus/<target>/ (commit them);
# an input that crashes a target is left in fuzz/findings/<target>/ and the script fails.
#   scripts/fuzz.sh [seconds per target, default 600] [target ...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/setup.sh"

seconds="${1:-600}"
shift || true
qh_build_fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for binary in "$QH_ROOT"/build-fuzz/fuzz/*_fuzz; do
    name="$(basename "$binary")"
    targets+=("${name%_fuzz}")
  done
fi

status=0
for target in "${targets[@]}"; do
  binary="$QH_ROOT/build-fuzz/fuzz/${target}_fuzz"
  corpus="$QH_ROOT/fuzz/corpus/$target"
  findings="$QH_ROOT/fuzz/findings/$target"
  work="$(mktemp -d)"
  mkdir -p "$corpus" "$findings"
  qh_log "fuzzing $target for ${seconds}s"
  # New inputs go to the scratch directory (the first one named); the repository corpus is
  # read only, then receives just the inputs that add coverage.
  log="$QH_ROOT/build-fuzz/fuzz/$target.log"
  rc=0
  "$binary" "$work" "$corpus" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" >"$log" 2>&1 || rc=$?
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done )' "$log" || true
  if [ $rc -ne 0 ]; then
    status=1
    tail -n 40 "$log"
  fi
  # Only inputs that reach new code count, not new hit counts of known code: a small corpus.
  "$binary" -merge=1 -use_counters=0 "$corpus" "$work" 2>&1 | grep -E '^MERGE-OUTER: [0-9]+ new files' || true
  rm -rf "$work"
done
[ $status -eq 0 ] || qh_log "crashes found: see fuzz/findings/"
exit $status

#!/usr/bin/env bash
# Prints the COUNT (default 2) cores that were least busy over SECONDS (default 5), as a list
# for taskset, e.g. `taskset -c "$(bench/lib/quiet_cores.sh)" bench/compare.sh`: on a machine
# others build on, the benchmark then shares its cores with as little else as it can.
#   bench/lib/quiet_cores.sh [COUNT [SECONDS]]
set -euo pipefail
count="${1:-2}"
seconds="${2:-5}"
before="$(grep '^cpu[0-9]' /proc/stat)"
sleep "$seconds"
after="$(grep '^cpu[0-9]' /proc/stat)"
# Busy ticks per core: all ticks but idle and iowait.
paste <(echo "$before") <(echo "$after") | awk '{
  n = NF / 2; busy = 0
  for (i = 2; i <= n; i++) if (i != 5 && i != 6) busy += $(n + i) - $i
  sub(/^cpu/, "", $1); print busy, $1 }' | sort -n -k1,1 -k2,2 | head -"$count" | awk '{ print $2 }' | sort -n | paste -sd, -

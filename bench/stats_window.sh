#!/usr/bin/env bash
# Statistics over a large window: a real PocketBase seeded (tools/pocketbase/pb_hooks/seed.pb.js)
# with RECORDS records of the last 20 hours (inside both the one-day and the 30-day window), and
# the service reading all of them in one read (STATS_MAX_RECORDS=RECORDS, STATS_DAY_TALLIES=false, response cache off so every
# request aggregates). Measures the service's resident memory when idle, then one cold
# /api/dashboard?days=30 and one /metrics: the time of each, its peak resident memory (VmHWM,
# reset before each) above idle, and the CPU time the service and PocketBase each spent on it.
# The store rows are counted apart: a second service, the same but reading through
# bench/lib/store_proxy.py, makes the same two requests, and the proxy counts the records
# PocketBase returned to list reads and the rows it counted for their totals (so the proxy's
# own cost is in no time above). Prints a Markdown table.
#   bench/stats_window.sh [RECORDS]    (default 100000; QH_BUILD_DIR picks another build)
# Pin it with the caller, e.g. `taskset -c 6,7 bench/stats_window.sh`.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

records="${1:-100000}"
source "$(dirname "${BASH_SOURCE[0]}")/lib/start_services.sh"
source "$root/bench/lib/measure.sh"

start_store
seed_started=$(date +%s.%N)
store_seed "{\"count\":$records,\"spanSeconds\":72000,\"prefix\":\"window-\"}"
seed_s=$(awk -v a="$seed_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
start_service STATS_MAX_RECORDS="$records" STATS_DAY_TALLIES=false ENABLE_CACHE=false
direct_pid=$service_pid
direct_port=$service_port

start_counted_service STATS_MAX_RECORDS="$records" STATS_DAY_TALLIES=false ENABLE_CACHE=false
sleep 1
idle="$(rss_mb "$direct_pid")"


# measure NAME PATH PATTERN: one request to each service; checks the answers name all the
# records (PATTERN with the count), prints a table row.
measure() {
  local name="$1" path="$2" pattern="$3" out code seconds peak service_cpu store_cpu returned counted
  peak_reset "$direct_pid"
  service_cpu="$(cpu_ns "$direct_pid")"
  store_cpu="$(cpu_ns "$store_pid")"
  out="$(curl -s -o "$logs/body" -w '%{http_code} %{time_total}' --max-time 120 "http://127.0.0.1:$direct_port$path")"
  code="${out% *}"
  seconds="${out#* }"
  peak="$(peak_mb "$direct_pid")"
  service_cpu=$(($(cpu_ns "$direct_pid") - service_cpu))
  store_cpu=$(($(cpu_ns "$store_pid") - store_cpu))
  if [ "$code" != 200 ] || ! grep -q -- "$pattern" "$logs/body"; then
    # Shown, not hidden: the row keeps its time and cost, the failure follows the table.
    failures+=("FAILED: $path answered $code: $(tail -1 "$logs/service.log" | cut -c21-)")
  fi
  returned="$(proxy_count returned)"; counted="$(proxy_count counted)"
  out="$(curl -s -o "$logs/body" -w '%{http_code}' --max-time 300 "http://127.0.0.1:$counted_port$path")"
  if [ "$out" != 200 ] || ! grep -q -- "$pattern" "$logs/body"; then
    failures+=("FAILED: $path through the counting proxy answered $out: $(tail -1 "$logs/counted.log" | cut -c21-)")
  fi
  returned=$(($(proxy_count returned) - returned)); counted=$(($(proxy_count counted) - counted))
  printf '| %s | %s | %.0f ms | %.1f MB | %s MB | %.0f ms | %.0f ms | %s | %s |\n' "$name" "$records" \
    "$(awk -v s="$seconds" 'BEGIN { print s * 1000 }')" "$(awk -v p="$peak" -v i="$idle" 'BEGIN { print p - i }')" \
    "$peak" "$(awk -v n="$service_cpu" 'BEGIN { print n / 1e6 }')" "$(awk -v n="$store_cpu" 'BEGIN { print n / 1e6 }')" \
    "$returned" "$counted"
}

failures=()
echo "Statistics over a window of $records records in PocketBase $("$POCKETBASE_BIN" --version | awk '{ print $NF }') (seeded in ${seed_s} s; service idle at $idle MB)"
echo
echo "| Request | Records read | Time | Peak above idle | Peak | Service CPU | Store CPU | Store rows returned | Store rows counted |"
echo "|---|---|---|---|---|---|---|---|---|"
measure "/api/dashboard?days=30 (cold)" "/api/dashboard?days=30" "\"total_installs\":$records,"
measure "/metrics" "/metrics" "telemetry_installs_total $records\$"
for failure in "${failures[@]}"; do echo "$failure"; done
service_pid=$direct_pid check_service_log

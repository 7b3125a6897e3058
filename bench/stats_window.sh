#!/usr/bin/env bash
# Statistics over a large window: a development store seeded with 100,000 records of the last
# 20 hours (inside both the one-day and the 30-day window), and the service reading all of them
# (STATS_MAX_RECORDS=100000, response cache off so every request aggregates). Measures the
# service's resident memory when idle, then one cold /api/dashboard?days=30 and one /metrics:
# the time of each, its peak resident memory (VmHWM, reset before each) above idle, and the CPU
# time the service and the store each spent on it, and the rows the store's list statements
# stepped over (OFFSET skips, rows returned, rows counted: the store pages and counts as
# PocketBase does). Prints a Markdown table.
#   bench/stats_window.sh [RECORDS]    (default 100000; QH_BUILD_DIR picks another build)
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

records="${1:-100000}"
source "$(dirname "${BASH_SOURCE[0]}")/lib/start_services.sh"
source "$root/bench/lib/measure.sh"

# A database file: the store then reads with connections of its own besides the writer.
export DEVSTORE_SEED="$records" DEVSTORE_SEED_SPAN=20h DEVSTORE_DB="$logs/store.db"
seed_started=$(date +%s.%N)
start_services STATS_MAX_RECORDS="$records" ENABLE_CACHE=false
seed_s=$(awk -v a="$seed_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
sleep 1
idle="$(rss_mb "$service_pid")"

# The rows the store's lists have stepped over so far.
rows_touched() {
  curl -sf "http://127.0.0.1:$store_port/_devstore/list-cost" | sed 's/.*"rows_touched":\([0-9]*\).*/\1/'
}

# measure NAME PATH PATTERN: one request; checks the answer names all the records (PATTERN with
# the count), prints a table row.
measure() {
  local name="$1" path="$2" pattern="$3" out code seconds peak service_cpu store_cpu rows
  peak_reset "$service_pid"
  service_cpu="$(cpu_ns "$service_pid")"
  store_cpu="$(cpu_ns "$store_pid")"
  rows="$(rows_touched)"
  out="$(curl -s -o "$logs/body" -w '%{http_code} %{time_total}' --max-time 30 "http://127.0.0.1:$service_port$path")"
  code="${out% *}"
  seconds="${out#* }"
  peak="$(peak_mb "$service_pid")"
  service_cpu=$(($(cpu_ns "$service_pid") - service_cpu))
  store_cpu=$(($(cpu_ns "$store_pid") - store_cpu))
  rows=$(($(rows_touched) - rows))
  if [ "$code" != 200 ] || ! grep -q -- "$pattern" "$logs/body"; then
    # Shown, not hidden: the row keeps its time and cost, the failure follows the table.
    failures+=("FAILED: $path answered $code: $(tail -1 "$logs/service.log" | cut -c21-)")
  fi
  printf '| %s | %s | %.0f ms | %.1f MB | %s MB | %.0f ms | %.0f ms | %s |\n' "$name" "$records" \
    "$(awk -v s="$seconds" 'BEGIN { print s * 1000 }')" "$(awk -v p="$peak" -v i="$idle" 'BEGIN { print p - i }')" \
    "$peak" "$(awk -v n="$service_cpu" 'BEGIN { print n / 1e6 }')" "$(awk -v n="$store_cpu" 'BEGIN { print n / 1e6 }')" \
    "$rows"
}

failures=()
echo "Statistics over a window of $records records (seeded in ${seed_s} s; service idle at $idle MB)"
echo
echo "| Request | Records read | Time | Peak above idle | Peak | Service CPU | Store CPU | Store rows touched |"
echo "|---|---|---|---|---|---|---|---|"
measure "/api/dashboard?days=30 (cold)" "/api/dashboard?days=30" "\"total_installs\":$records,"
measure "/metrics" "/metrics" "telemetry_installs_total $records\$"
for failure in "${failures[@]}"; do echo "$failure"; done
check_service_log

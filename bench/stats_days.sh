#!/usr/bin/env bash
# Statistics by day tallies over a year: a development store seeded with RECORDS records spread
# evenly over the last DAYS days (default 3,650,000 over 365: 10,000 a day), the service with
# STATS_DAY_TALLIES on (STATS_MAX_RECORDS 1000000, so no day is cut; response cache off, so
# every request is what follows a cache expiry, while the closed days stay in the cache).
# Measures the first /api/dashboard?days=365 (every day read), the same again (only the open
# days read) and /api/dashboard?days=30: time, peak resident memory above idle, service and
# store CPU, and the store rows the lists stepped over, beside the records of the open days.
# Prints a Markdown table.
#   bench/stats_days.sh [RECORDS [DAYS]]    (QH_BUILD_DIR picks another build)
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

records="${1:-3650000}"
span_days="${2:-365}"
source "$(dirname "${BASH_SOURCE[0]}")/lib/start_services.sh"
source "$root/bench/lib/measure.sh"

export DEVSTORE_SEED="$records" DEVSTORE_SEED_SPAN="${span_days}d" DEVSTORE_DB="$logs/store.db"
seed_started=$(date +%s.%N)
QH_START_TRIES=3000 start_services STATS_DAY_TALLIES=true STATS_MAX_RECORDS=1000000 ENABLE_CACHE=false
seed_s=$(awk -v a="$seed_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
sleep 1
idle="$(rss_mb "$service_pid")"

rows_touched() {
  curl -sf "http://127.0.0.1:$store_port/_devstore/list-cost" | sed 's/.*"rows_touched":\([0-9]*\).*/\1/'
}

# The records of the days still open (today, and yesterday until STATS_SETTLE_HOURS, 6, after
# midnight), as the store counts them.
open_records() {
  local token from
  token="$(curl -sf "http://127.0.0.1:$store_port/api/collections/_dev_telemetry_service/auth-with-password" \
    -H 'Content-Type: application/json' -d "{\"identity\":\"service@quellhaven.local\",\"password\":\"$password\"}" |
    sed 's/.*"token":"\([^"]*\)".*/\1/')"
  from="$(python3 -c 'import datetime as d
now = d.datetime.now().astimezone()
day = now.date() if now.hour >= 6 else now.date() - d.timedelta(days=1)
start = d.datetime.combine(day, d.time()).astimezone().astimezone(d.timezone.utc)
print(start.strftime("%Y-%m-%d %H:%M:%S.000Z"))')"
  curl -sf -G "http://127.0.0.1:$store_port/api/collections/_dev_telemetry_data/records" -H "Authorization: $token" \
    --data-urlencode "filter=created >= '$from'" --data-urlencode perPage=1 | sed 's/.*"totalItems":\([0-9]*\).*/\1/'
}

failures=()
measure() {
  local name="$1" path="$2" out code seconds peak service_cpu store_cpu rows
  peak_reset "$service_pid"
  service_cpu="$(cpu_ns "$service_pid")"
  store_cpu="$(cpu_ns "$store_pid")"
  rows="$(rows_touched)"
  out="$(curl -s -o "$logs/body" -w '%{http_code} %{time_total}' --max-time 120 "http://127.0.0.1:$service_port$path")"
  code="${out% *}"
  seconds="${out#* }"
  peak="$(peak_mb "$service_pid")"
  service_cpu=$(($(cpu_ns "$service_pid") - service_cpu))
  store_cpu=$(($(cpu_ns "$store_pid") - store_cpu))
  rows=$(($(rows_touched) - rows))
  if [ "$code" != 200 ]; then failures+=("FAILED: $path answered $code: $(tail -1 "$logs/service.log" | cut -c21-)"); fi
  printf '| %s | %s | %.0f ms | %.1f MB | %s MB | %.0f ms | %.0f ms | %s |\n' "$name" \
    "$(sed 's/^{"total_installs":\([0-9]*\),.*/\1/' "$logs/body")" \
    "$(awk -v s="$seconds" 'BEGIN { print s * 1000 }')" "$(awk -v p="$peak" -v i="$idle" 'BEGIN { print p - i }')" \
    "$peak" "$(awk -v n="$service_cpu" 'BEGIN { print n / 1e6 }')" "$(awk -v n="$store_cpu" 'BEGIN { print n / 1e6 }')" \
    "$rows"
}

echo "Statistics by day tallies: $records records over $span_days days (seeded in ${seed_s} s; service idle at $idle MB)"
echo
echo "| Request | Records in the window | Time | Peak above idle | Peak | Service CPU | Store CPU | Store rows touched |"
echo "|---|---|---|---|---|---|---|---|"
measure "/api/dashboard?days=365, first after start (every day read)" "/api/dashboard?days=365"
measure "/api/dashboard?days=365, again (open days read)" "/api/dashboard?days=365"
measure "/api/dashboard?days=30, after the year (open days read)" "/api/dashboard?days=30"
echo
echo "Records of the open days: $(open_records); $(grep -c 'closed days from the cache' "$logs/service.log") window lines: $(grep 'closed days from the cache' "$logs/service.log" | cut -c21- | tr '\n' ';')"
for failure in "${failures[@]}"; do echo "$failure"; done
check_service_log

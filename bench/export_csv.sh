#!/usr/bin/env bash
# The CSV export against a real PocketBase: RECORDS records (default 100,000) seeded over the
# last 30 days (tools/pocketbase/pb_hooks/seed.pb.js, in slices of 50,000), then
# GET /api/records.csv three times whole and once under a filter (status=failed): wall time,
# the rows in the file, the service's peak resident memory above idle, service and PocketBase
# CPU. Prints a Markdown table and writes it to bench/results/export_csv.md.
#   bench/export_csv.sh [RECORDS]    (QH_BUILD_DIR picks another build)
# Pin it with the caller, e.g. `taskset -c 10,11 bench/export_csv.sh`.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

records="${1:-100000}"
source "$(dirname "${BASH_SOURCE[0]}")/lib/start_services.sh"
source "$root/bench/lib/measure.sh"
pocketbase="PocketBase $("$POCKETBASE_BIN" --version | awk '{ print $NF }')"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"

start_store
seeded=0
k=0
end="$(date -u +%Y-%m-%dT%H:%M:%S.000Z)"
while [ "$seeded" -lt "$records" ]; do
  count=$((records - seeded < 50000 ? records - seeded : 50000))
  span=$(awk -v c="$count" -v r="$records" 'BEGIN { printf "%.3f", c / r * 30 * 86400 }')
  store_seed "{\"count\":$count,\"spanSeconds\":$span,\"end\":\"$end\",\"prefix\":\"x$k-\"}"
  end="$(python3 -c "import datetime as d, sys
t = d.datetime.strptime('$end', '%Y-%m-%dT%H:%M:%S.000Z') - d.timedelta(seconds=$span)
print(t.strftime('%Y-%m-%dT%H:%M:%S.000Z'))")"
  seeded=$((seeded + count))
  k=$((k + 1))
done
start_service
sleep 1
idle="$(rss_mb "$service_pid")"
failed="$(python3 "$root/bench/lib/pb_bench.py" count "http://127.0.0.1:$store_port" _dev_telemetry_data "status = 'failed'")"

rows=() times=() peaks=() counts=()
export_once() {
  local name="$1" path="$2" out code seconds peak service_cpu store_cpu lines
  peak_reset "$service_pid"
  service_cpu="$(cpu_ns "$service_pid")"
  store_cpu="$(cpu_ns "$store_pid")"
  out="$(curl -s -o "$logs/export.csv" -D "$logs/headers" -w '%{http_code} %{time_total}' --max-time 120 \
    "http://127.0.0.1:$service_port$path")"
  code="${out% *}"
  seconds="${out#* }"
  peak="$(peak_mb "$service_pid")"
  service_cpu=$(($(cpu_ns "$service_pid") - service_cpu))
  store_cpu=$(($(cpu_ns "$store_pid") - store_cpu))
  # Lines end with a line feed but the last: the record rows are the line feeds.
  lines="$(tr -cd '\n' <"$logs/export.csv" | wc -c)"
  times+=("$(awk -v s="$seconds" 'BEGIN { printf "%.0f", s * 1000 }')")
  peaks+=("$(awk -v p="$peak" -v i="$idle" 'BEGIN { printf "%.1f", p - i }')")
  counts+=("$lines")
  rows+=("$(printf '| %s | %s | %s | %.0f ms | %.1f MB | %.1f MB | %.0f ms | %.0f ms |' "$name" "$code" "$lines" \
    "$(awk -v s="$seconds" 'BEGIN { print s * 1000 }')" "$(awk -v p="$peak" -v i="$idle" 'BEGIN { print p - i }')" \
    "$(stat -c %s "$logs/export.csv" | awk '{ print $1 / 1e6 }')" "$(awk -v n="$service_cpu" 'BEGIN { print n / 1e6 }')" \
    "$(awk -v n="$store_cpu" 'BEGIN { print n / 1e6 }')")")
}
for round in 1 2 3; do export_once "/api/records.csv, round $round" /api/records.csv; done
# The goal row: the three whole exports, each at most 5 s and 32 MB above idle.
slowest="$(printf '%s\n' "${times[@]}" | sort -n | tail -1)"
fastest="$(printf '%s\n' "${times[@]}" | sort -n | head -1)"
highest="$(printf '%s\n' "${peaks[@]}" | sort -n | tail -1)"
result=met
[ "$slowest" -le 5000 ] || result="missed (time)"
awk -v p="$highest" 'BEGIN { exit !(p <= 32) }' || result="missed (memory)"
exported="${counts[0]}"
[ "$exported" -eq "$((records < 100000 ? records : 100000))" ] || result="missed (rows)"
named="$(tr -d '\r' <"$logs/headers" | grep -i -e '^content-disposition:' -e '^x-export-cut:' | tr '\n' ' ')"
export_once "/api/records.csv?status=failed ($failed records match)" "/api/records.csv?status=failed"
check_service_log

{
  echo "# CSV export"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M') UTC, \`bench/export_csv.sh $records\`, $pocketbase, the service of commit $(git -C "$root" rev-parse --short HEAD); CPUs $(taskset -pc $$ | sed 's/.*: //'); load average before the run $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "| Goal row | Goal | Measured | Store | Result |"
  echo "|---|---|---|---|---|"
  echo "| CSV export (\`/api/records.csv\`) of $exported records, $records in the store | ≤ 5 s, service ≤ 32 MB above idle | $fastest–$slowest ms over 3 rounds, at most $highest MB above idle | $pocketbase | $result |"
  echo
  echo "$records records over 30 days; service idle at $idle MB. The whole export's headers: $named"
  echo
  echo "| Request | Status | Rows | Time | Peak above idle | File | Service CPU | Store CPU |"
  echo "|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} | tee "$root/bench/results/export_csv.md"

#!/usr/bin/env bash
# Statistics by day tallies over a year: a real PocketBase seeded (tools/pocketbase/pb_hooks/
# seed.pb.js, in slices of 50,000) with RECORDS records spread evenly over the last DAYS days
# (default 3,650,000 over 365: 10,000 a day), the service with STATS_DAY_TALLIES on
# (STATS_MAX_RECORDS 1000000, so no day is cut; response cache off, so every request is what
# follows a cache expiry, while the closed days stay in the cache). Measures the first
# /api/dashboard?days=365 (every day read), the same again until it answers (a first read that
# ran out of time goes on behind it), again (warm: only the open days read) and
# /api/dashboard?days=30: time, peak resident memory above idle, service and PocketBase CPU, and
# the store rows beside the records of the open days. The rows are counted apart, as in
# bench/stats_window.sh: a second service, the same but reading through bench/lib/store_proxy.py,
# makes the same requests after the first one's, and the proxy counts the records
# PocketBase returned to list reads and the rows it counted for their totals. Prints a Markdown
# table and writes it to bench/results/stats_days.md.
#   bench/stats_days.sh [RECORDS [DAYS]]    (QH_BUILD_DIR picks another build)
# Pin it with the caller, e.g. `taskset -c 6,7 bench/stats_days.sh`.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

records="${1:-3650000}"
span_days="${2:-365}"
source "$(dirname "${BASH_SOURCE[0]}")/lib/start_services.sh"
source "$root/bench/lib/measure.sh"
pocketbase="PocketBase $("$POCKETBASE_BIN" --version | awk '{ print $NF }')"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"

start_store
seed_started=$(date +%s.%N)
# Slices of 50,000, the newest ending now, each ending where the one before began.
python3 - "$records" "$span_days" <<'PY' >"$logs/slices"
import datetime, sys
records, days = int(sys.argv[1]), float(sys.argv[2])
end = datetime.datetime.now(datetime.timezone.utc)
per_second = records / (days * 86400)
left, k = records, 0
while left > 0:
    count = min(50000, left)
    span = count / per_second
    print(k, count, f"{span:.3f}", end.strftime("%Y-%m-%dT%H:%M:%S.%fZ"))
    end -= datetime.timedelta(seconds=span)
    left -= count
    k += 1
PY
while read -r k count span end; do
  store_seed "{\"count\":$count,\"spanSeconds\":$span,\"end\":\"$end\",\"prefix\":\"day$k-\"}"
done <"$logs/slices"
seed_s=$(awk -v a="$seed_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
settings=(STATS_DAY_TALLIES=true STATS_MAX_RECORDS=1000000 ENABLE_CACHE=false)
start_service "${settings[@]}"
direct_pid=$service_pid
direct_port=$service_port

start_counted_service "${settings[@]}"
sleep 1
idle="$(rss_mb "$direct_pid")"

# The records of the days still open (today, and yesterday until STATS_SETTLE_HOURS, 6, after
# midnight), as PocketBase counts them.
open_records() {
  local from
  from="$(python3 -c 'import datetime as d
now = d.datetime.now().astimezone()
day = now.date() if now.hour >= 6 else now.date() - d.timedelta(days=1)
start = d.datetime.combine(day, d.time()).astimezone().astimezone(d.timezone.utc)
print(start.strftime("%Y-%m-%d %H:%M:%S.000Z"))')"
  python3 "$root/bench/lib/pb_bench.py" count "http://127.0.0.1:$store_port" _dev_telemetry_data "created >= '$from'"
}

failures=()
# timed NAME PATH: one request to the service reading PocketBase directly; leaves its table
# cells in timed_cells.
timed() {
  local name="$1" path="$2" out seconds peak service_cpu store_cpu
  peak_reset "$direct_pid"
  service_cpu="$(cpu_ns "$direct_pid")"
  store_cpu="$(cpu_ns "$store_pid")"
  out="$(curl -s -o "$logs/body" -w '%{http_code} %{time_total}' --max-time 120 "http://127.0.0.1:$direct_port$path")"
  code="${out% *}"
  seconds="${out#* }"
  peak="$(peak_mb "$direct_pid")"
  service_cpu=$(($(cpu_ns "$direct_pid") - service_cpu))
  store_cpu=$(($(cpu_ns "$store_pid") - store_cpu))
  if [ "$code" != 200 ]; then failures+=("FAILED: $path answered $code: $(tail -1 "$logs/service.log" | cut -c21-)"); fi
  timed_cells+=("$(printf '| %s | %s | %.0f ms | %.1f MB | %s MB | %.0f ms | %.0f ms |' "$name" \
    "$(sed -n 's/^{"total_installs":\([0-9]*\),.*/\1/p' "$logs/body" | grep . || echo "none (answered $code)")" \
    "$(awk -v s="$seconds" 'BEGIN { print s * 1000 }')" "$(awk -v p="$peak" -v i="$idle" 'BEGIN { print p - i }')" \
    "$peak" "$(awk -v n="$service_cpu" 'BEGIN { print n / 1e6 }')" "$(awk -v n="$store_cpu" 'BEGIN { print n / 1e6 }')")")
  timed_ms+=("$(awk -v s="$seconds" 'BEGIN { printf "%.0f", s * 1000 }')")
}
# counted PATH: the same request to the service reading through the proxy; leaves its rows.
counted() {
  local path="$1" out returned counted
  returned="$(proxy_count returned)"; counted="$(proxy_count counted)"
  out="$(curl -s -o /dev/null -w '%{http_code}' --max-time 300 "http://127.0.0.1:$counted_port$path")"
  code="$out"
  [ "$out" = 200 ] || failures+=("FAILED: $path through the counting proxy answered $out: $(tail -1 "$logs/counted.log" | cut -c21-)")
  counted_cells+=("$(($(proxy_count returned) - returned)) | $(($(proxy_count counted) - counted)) |")
}

# A first read that runs out of its time goes on behind it; the requests after it wait for that
# read and then read what is left. The warm row comes only once a request has answered.
year="/api/dashboard?days=365"
timed_cells=() timed_ms=() counted_cells=()
timed "$year, first after start (every day read)" "$year"
# again_until_answered TIMED|COUNTED: the year again until it answers (at most 5 times); the
# last request is the row, the tries are in its name.
again_until_answered() {
  local tries=0
  while :; do
    tries=$((tries + 1))
    if [ "$1" = timed ]; then
      timed "$year, again until answered (the rest of the year read; try $tries)" "$year"
      [ "$code" = 200 ] || [ "$tries" -ge 5 ] && break
      unset 'timed_cells[-1]' 'timed_ms[-1]'
    else
      counted "$year"
      [ "$code" = 200 ] || [ "$tries" -ge 5 ] && break
      unset 'counted_cells[-1]'
    fi
  done
}
again_until_answered timed
timed "$year, again (warm: open days read)" "$year"
code_warm=$code
timed "/api/dashboard?days=30, after the year (open days read)" "/api/dashboard?days=30"
counted "$year"
again_until_answered counted
counted "$year"
counted "/api/dashboard?days=30"
open_now="$(open_records)"
warm_ms="${timed_ms[2]}"
warm_result=met
[ "$warm_ms" -le 100 ] || warm_result=missed
[ "$code_warm" = 200 ] || warm_result=missed

{
  echo "# A year of day tallies"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), \`bench/stats_days.sh $records $span_days\` (STATS_DAY_TALLIES=true), $pocketbase, the service and PocketBase on $(nproc) cores ($(taskset -pc $$ | sed 's/.*: //') of the machine's $(nproc --all)); load average before the run $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "| Goal row | Goal | Measured | Store | Result |"
  echo "|---|---|---|---|---|"
  echo "| a year at $((records / ${span_days%.*})) a day with STATS_DAY_TALLIES, warm (/api/dashboard?days=365 again) | ≤ 100 ms | $warm_ms ms (the first after start: ${timed_ms[0]} ms, then until answered: ${timed_ms[1]} ms; a month after the year: ${timed_ms[3]} ms) | $pocketbase | $warm_result |"
  echo
  echo "Statistics by day tallies: $records records over $span_days days in $pocketbase (seeded in ${seed_s} s; service idle at $idle MB)"
  echo
  echo "| Request | Records in the window | Time | Peak above idle | Peak | Service CPU | Store CPU | Store rows returned | Store rows counted |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for i in 0 1 2 3; do echo "${timed_cells[i]} ${counted_cells[i]}"; done
  echo
  echo "Records of the open days: $open_now; $(grep -c 'closed days from the cache' "$logs/service.log") window lines: $(grep 'closed days from the cache' "$logs/service.log" | cut -c21- | tr '\n' ';')"
  for failure in "${failures[@]}"; do echo; echo "$failure"; done
} >"$logs/result.md"
cat "$logs/result.md"
mkdir -p "$root/bench/results"
cp "$logs/result.md" "$root/bench/results/stats_days.md"
service_pid=$direct_pid check_service_log

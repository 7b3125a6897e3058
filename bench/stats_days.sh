#!/usr/bin/env bash
# Statistics by day tallies on a real PocketBase: seeded (tools/pocketbase/pb_hooks/seed.pb.js,
# in slices of 50,000) with RECORDS records spread evenly over the last DAYS days (default
# 3,650,000 over 365: 10,000 a day), the service with STATS_DAY_TALLIES on (response cache off,
# so every request is what follows a cache expiry, while the closed days stay in the cache).
# Measures the first /api/dashboard?days=WINDOW (default 365; every day read), the same again
# until it answers when the first ran out of time (the read goes on behind it), again (warm:
# only the open days read) and, for a window other than 30, /api/dashboard?days=30: time, peak
# resident memory above idle, service and PocketBase CPU, and the store rows beside the records
# of the open days. The rows are counted apart, as in bench/stats_window.sh: a second service,
# the same but reading through bench/lib/store_proxy.py, makes the same requests after the first
# one's, and the proxy counts the records PocketBase returned to list reads and the rows it
# counted for their totals. Prints a Markdown table and writes it to bench/results/stats_days.md
# (or STATS_DAYS_OUT, a file name under bench/results).
#   bench/stats_days.sh [RECORDS [DAYS [WINDOW]]]    (QH_BUILD_DIR picks another build)
# STATS_DAYS_CAP: the service's STATS_MAX_RECORDS (default 1000000, as the year rows ran; "none"
# leaves it unset, the production default: no cap). STATS_DAYS_HIT=1 adds a row for a response
# cache hit: a third service with ENABLE_CACHE=true asked for the window twice, the second timed.
# Pin it with the caller, e.g. `taskset -c 6,7 bench/stats_days.sh`.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

records="${1:-3650000}"
span_days="${2:-365}"
window="${3:-365}"
cap="${STATS_DAYS_CAP:-1000000}"
out_name="${STATS_DAYS_OUT:-stats_days.md}"
case "$out_name" in */*|'') echo "STATS_DAYS_OUT is a file name under bench/results" >&2; exit 2 ;; esac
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
settings=(STATS_DAY_TALLIES=true ENABLE_CACHE=false)
[ "$cap" = none ] || settings+=(STATS_MAX_RECORDS="$cap")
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
path="/api/dashboard?days=$window"
timed_cells=() timed_ms=() counted_cells=()
timed "$path, first after start (every day read)" "$path"
first_code=$code
# again_until_answered TIMED|COUNTED: the window again until it answers (at most 5 times); the
# last request is the row, the tries are in its name.
again_until_answered() {
  local tries=0
  while :; do
    tries=$((tries + 1))
    if [ "$1" = timed ]; then
      timed "$path, again until answered (the rest of the window read; try $tries)" "$path"
      [ "$code" = 200 ] || [ "$tries" -ge 5 ] && break
      unset 'timed_cells[-1]' 'timed_ms[-1]'
    else
      counted "$path"
      [ "$code" = 200 ] || [ "$tries" -ge 5 ] && break
      unset 'counted_cells[-1]'
    fi
  done
}
# The year rows always asked again before the warm row; a smaller window that answered the
# first time goes straight to it, so the warm row is the request after the first answer.
again=0
if [ "$window" = 365 ] || [ "$first_code" != 200 ]; then again=1; again_until_answered timed; fi
answered_ms="${timed_ms[-1]}"
timed "$path, again (warm: open days read)" "$path"
code_warm=$code
warm_ms="${timed_ms[-1]}"
month=0
if [ "$window" != 30 ]; then
  month=1
  timed "/api/dashboard?days=30, after the window (open days read)" "/api/dashboard?days=30"
fi
counted "$path"
[ "$again" = 1 ] && again_until_answered counted
counted "$path"
[ "$month" = 1 ] && counted "/api/dashboard?days=30"
open_now="$(open_records)"

hit_row=""
if [ "${STATS_DAYS_HIT:-0}" = 1 ]; then
  service_port="$(free_port)"
  hit_settings=("${settings[@]/ENABLE_CACHE=false/ENABLE_CACHE=true}")
  start_service "${hit_settings[@]}"
  curl -s -o /dev/null --max-time 300 "http://127.0.0.1:$service_port$path"
  direct_saved=$direct_pid direct_port_saved=$direct_port
  direct_pid=$service_pid direct_port=$service_port
  idle_saved=$idle
  idle="$(rss_mb "$direct_pid")"
  timed "$path, ENABLE_CACHE=true, a cache hit (one request after one that filled it)" "$path"
  hit_row="${timed_cells[-1]} — | — |"
  unset 'timed_cells[-1]' 'timed_ms[-1]'
  direct_pid=$direct_saved direct_port=$direct_port_saved idle=$idle_saved
fi
# The first row's peak above idle, for the goal row.
first_peak="$(cut -d'|' -f5 <<<"${timed_cells[0]}" | sed 's/ *MB *//; s/^ *//')"
warm_result=met
[ "$warm_ms" -le 100 ] || warm_result=missed
[ "$code_warm" = 200 ] || warm_result=missed

{
  if [ "$window" = 365 ]; then echo "# A year of day tallies"; else echo "# $window days of day tallies"; fi
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), \`bench/stats_days.sh $records $span_days $window\` (STATS_DAY_TALLIES=true, STATS_MAX_RECORDS $( [ "$cap" = none ] && echo unset || echo "$cap")), $pocketbase, the service and PocketBase on $(nproc) cores ($(taskset -pc $$ | sed 's/.*: //') of the machine's $(nproc --all)); load average before the run $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "| Goal row | Goal | Measured | Store | Result |"
  echo "|---|---|---|---|---|"
  if [ "$window" = 365 ]; then
    echo "| a year at $((records / ${span_days%.*})) a day with STATS_DAY_TALLIES, warm (/api/dashboard?days=365 again) | ≤ 100 ms | $warm_ms ms (the first after start: ${timed_ms[0]} ms, then until answered: $answered_ms ms; a month after the year: ${timed_ms[-1]} ms) | $pocketbase | $warm_result |"
  else
    first_result=met
    [ "$first_code" = 200 ] && [ "${timed_ms[0]}" -le 10000 ] || first_result=missed
    awk -v p="$first_peak" 'BEGIN { exit !(p <= 32) }' || first_result=missed
    echo "| /api/dashboard?days=$window cold, $records records over $span_days days, STATS_DAY_TALLIES | first ≤ 10 s; warm ≤ 100 ms; ≤ 32 MB above idle | first ${timed_ms[0]} ms (answered $first_code$( [ "$again" = 1 ] && echo ", then until answered: $answered_ms ms"), $first_peak MB above idle); warm $warm_ms ms | $pocketbase | first $first_result, warm $warm_result |"
  fi
  echo
  echo "Statistics by day tallies: $records records over $span_days days in $pocketbase (seeded in ${seed_s} s; service idle at $idle MB)"
  echo
  echo "| Request | Records in the window | Time | Peak above idle | Peak | Service CPU | Store CPU | Store rows returned | Store rows counted |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for i in "${!timed_cells[@]}"; do echo "${timed_cells[i]} ${counted_cells[i]}"; done
  [ -z "$hit_row" ] || echo "$hit_row"
  echo
  echo "Records of the open days: $open_now; $(grep -c 'closed days from the cache' "$logs/service.log") window lines: $(grep 'closed days from the cache' "$logs/service.log" | cut -c21- | tr '\n' ';')"
  for failure in "${failures[@]}"; do echo; echo "$failure"; done
} >"$logs/result.md"
cat "$logs/result.md"
mkdir -p "$root/bench/results"
cp "$logs/result.md" "$root/bench/results/$out_name"
service_pid=$direct_pid check_service_log

#!/usr/bin/env bash
# The spool's delivery rate and memory. Delivery: REPORTS reports (two per installation, posted
# by bench/soak.py) queued while a real PocketBase is down (killed), then PocketBase started
# again on its data and the spool drained, once one request per report (PB_BATCH=false, on
# PocketBase's default settings) and once with PB_BATCH=true (its batch API turned on), each on
# a fresh PocketBase; the rate counts from the first delivered round to the empty spool, so the
# back-off after the outage is not part of it. Memory: QUEUED reports queued by wrk while
# PocketBase is down, the service's VmRSS read at idle before and after.
# Writes bench/results/spool_rates.md; exits 1 when soak.py finds a report lost.
#   bench/spool_rates.sh [REPORTS] [QUEUED]     (defaults 100000, 1000000)
# QH_BUILD_DIR as in bench/soak.sh. Pin it with the caller, e.g. `taskset -c 6,7 bench/spool_rates.sh`.
set -euo pipefail
reports="${1:-100000}"
queued="${2:-1000000}"
source "$(dirname "${BASH_SOURCE[0]}")/lib/start_services.sh"
source "$root/bench/lib/measure.sh"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
status=0

pending() {
  curl -s "http://127.0.0.1:$service_port/metrics" | awk '$1 == "quellhaven_spool_pending" { print $2 }'
}
pocketbase="PocketBase $("$POCKETBASE_BIN" --version | awk '{ print $NF }')"
stop_all() {
  kill "$service_pid" "$store_pid" 2>/dev/null || true
  wait "$service_pid" "$store_pid" 2>/dev/null || true
}
# fresh_store [SETUP FLAGS]: a PocketBase on new data, set up.
fresh_store() {
  rm -rf "$logs/pb"
  start_store "$@"
}
# wait_pending_at_least N: until N reports are queued.
wait_pending_at_least() {
  local n
  while n="$(pending)"; [ "${n:-0}" -lt "$1" ]; do sleep 0.2; done
}
rss_kb() { awk -v k="$2" '$1 == k ":" { print $2 }' "/proc/$1/status"; }

# deliver BATCH: sets rate (reports stored a second), store_us (the store's CPU per report).
deliver() {
  local batch="$1" first_t first_n end_t n ticks_first ticks_end setup=()
  [ "$batch" = true ] && setup=(--batch)
  fresh_store "${setup[@]}"
  start_service SPOOL_DIR="$logs/spool-$batch" PB_BATCH="$batch"
  kill -9 "$store_pid"; wait "$store_pid" 2>/dev/null || true
  python3 "$root/bench/soak.py" --service "127.0.0.1:$service_port" --store "127.0.0.1:$store_port" \
    --password "$password" --reports "$reports" --senders 64 --resend --no-drops --min-502 0 \
    >"$logs/soak-$batch.out" &
  local soak=$!
  wait_pending_at_least "$reports"
  start_store
  while n="$(pending)"; [ "${n:-$reports}" -ge "$reports" ]; do sleep 0.01; done
  first_t="$(date +%s.%N)"; first_n="$n"; ticks_first="$(cpu_ticks "$store_pid")"
  while n="$(pending)"; [ "${n:-1}" -gt 0 ]; do sleep 0.01; done
  end_t="$(date +%s.%N)"; ticks_end="$(cpu_ticks "$store_pid")"
  wait "$soak" || status=1
  rate="$(awk -v a="$first_t" -v b="$end_t" -v n="$first_n" 'BEGIN { printf "%.0f", n / (b - a) }')"
  store_us="$(awk -v t=$((ticks_end - ticks_first)) -v hz="$(getconf CLK_TCK)" -v n="$first_n" \
    'BEGIN { printf "%.0f", t * 1e6 / hz / n }')"
  echo "PB_BATCH=$batch: $first_n reports in $(awk -v a="$first_t" -v b="$end_t" 'BEGIN { printf "%.2f", b - a }') s" \
    "after the first delivery, $rate reports/s, store CPU $store_us µs a report; soak.py: $(tail -1 "$logs/soak-$batch.out")"
  stop_all
}

deliver false
single_rate="$rate"; single_us="$store_us"
deliver true
batch_rate="$rate"; batch_us="$store_us"

# Memory: the store stays down, so everything posted stays queued.
fresh_store
start_service SPOOL_DIR="$logs/spool-memory"
kill -9 "$store_pid"; wait "$store_pid" 2>/dev/null || true
sleep 1
idle_rss="$(rss_kb "$service_pid" VmRSS)"
wrk -t2 -c64 -d3600s -s "$root/bench/telemetry_wrk.lua" "http://127.0.0.1:$service_port/telemetry" >/dev/null &
wrk_pid=$!
pids+=($wrk_pid)
wait_pending_at_least "$queued"
kill "$wrk_pid"; wait "$wrk_pid" 2>/dev/null || true
sleep 2
queued_now="$(pending)"
after_rss="$(rss_kb "$service_pid" VmRSS)"
after_hwm="$(rss_kb "$service_pid" VmHWM)"
check_service_log || status=1
stop_all
echo "memory: idle VmRSS $idle_rss kB; $queued_now queued: VmRSS $after_rss kB, VmHWM $after_hwm kB"

speedup="$(awk -v b="$batch_rate" -v s="$single_rate" 'BEGIN { printf "%.1f", b / s }')"
grown_mb="$(awk -v a="$after_rss" -v i="$idle_rss" 'BEGIN { printf "%.1f", (a - i) / 1024 }')"
peak_mb="$(awk -v a="$after_hwm" -v i="$idle_rss" 'BEGIN { printf "%.1f", (a - i) / 1024 }')"
verdict() { awk -v v="$1" -v g="$2" -v op="$3" 'BEGIN { ok = op == ">=" ? v >= g : v <= g; print ok ? "met" : "missed" }'; }
{
  echo "# The spool's delivery rate and memory"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $pocketbase, $(nproc) cores ($(taskset -pc $$ | sed 's/.*: //') of the machine's $(nproc --all)); load average (1, 5, 15 min) before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "\`bench/spool_rates.sh $reports $queued\`: reports queued while PocketBase (data on disk) was down;"
  echo "the rate runs from the first delivered round to the empty spool. Each delivery run has a PocketBase of its own."
  echo
  echo "| Goal row | Goal | Measured | Store | Result |"
  echo "|---|---|---|---|---|"
  echo "| spool with PB_BATCH=true delivering a queue of $reports reports, against one request per report (PB_BATCH=false) | ≥ 3× | $batch_rate against $single_rate reports/s (${speedup}×; PocketBase CPU $batch_us against $single_us µs a report) | $pocketbase | $(verdict "$speedup" 3 '>=') |"
  echo "| $queued_now reports queued, PocketBase down | ≤ 32 MB above idle | VmRSS $((idle_rss / 1024)) MB idle, $((after_rss / 1024)) MB after (+$grown_mb MB; peak +$peak_mb MB) | $pocketbase | $(verdict "$grown_mb" 32 '<=') |"
} >"$logs/result.md"
cat "$logs/result.md"
mkdir -p "$root/bench/results"
cp "$logs/result.md" "$root/bench/results/spool_rates.md"
exit $status

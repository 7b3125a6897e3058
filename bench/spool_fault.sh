#!/usr/bin/env bash
# The spool under faults: a real PocketBase and the service with SPOOL_DIR on free loopback
# ports; REPORTS reports (two per installation) posted from SENDERS senders, each sent again
# until answered 202 (bench/soak.py --resend), while PocketBase is killed (SIGKILL) and stays
# down for DOWN seconds before it is started again on its data, and the service is killed with
# SIGKILL twice and started again on the same folder. Then every installation must have exactly
# one record with its final status. Prints the counts and writes them to
# bench/results/spool_fault.md (spool_fault_batch.md with PB_BATCH=true); exits 1 on any loss,
# duplicate or wrong status.
#   bench/spool_fault.sh [REPORTS] [SENDERS] [DOWN]     (defaults 100000, 64, 60)
# PB_BATCH=true delivers in batches (PocketBase's batch API is then turned on). QH_BUILD_DIR as
# in bench/soak.sh. Pin it with the caller, e.g. `taskset -c 6,7 bench/spool_fault.sh`.
set -euo pipefail
reports="${1:-100000}"
senders="${2:-64}"
down="${3:-60}"
source "$(dirname "${BASH_SOURCE[0]}")/lib/start_services.sh"
spool="$logs/spool"
batch="${PB_BATCH:-false}"
setup=()
[ "$batch" = true ] && setup=(--batch)
pocketbase="PocketBase $("$POCKETBASE_BIN" --version | awk '{ print $NF }')"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
start_store "${setup[@]}"
start_service SPOOL_DIR="$spool" PB_BATCH="$batch"

# The same service again, on the same port and folder.
restart_service() {
  env -i PATH="$PATH" LISTEN_ADDR="127.0.0.1:$service_port" PB_URL="http://127.0.0.1:$store_port" \
    PB_IDENTITY="service@quellhaven.local" PB_PASSWORD="$password" RATE_LIMIT_RPM=0 \
    SPOOL_DIR="$spool" PB_BATCH="$batch" "$QH_BUILD_DIR/quellhaven" 2>>"$logs/service.log" &
  service_pid=$!
  pids+=($service_pid)
}

started=$(date +%s.%N)
python3 "$root/bench/soak.py" --service "127.0.0.1:$service_port" --store "127.0.0.1:$store_port" \
  --password "$password" --reports "$reports" --senders "$senders" --resend --no-drops --min-502 0 \
  >"$logs/soak.out" &
soak=$!

events=()
since() { awk -v s="$started" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", n - s }'; }
sleep 1
kill -9 "$store_pid"; wait "$store_pid" 2>/dev/null || true
events+=("$(since) s: PocketBase killed (SIGKILL), down for $down s")
store_back=$(awk -v s="$(date +%s.%N)" -v d="$down" 'BEGIN { printf "%.3f", s + d }')
for kill_at in 2 4; do
  sleep "$kill_at"
  kill -9 "$service_pid"; wait "$service_pid" 2>/dev/null || true
  events+=("$(since) s: service killed (SIGKILL)")
  restart_service
  sleep 0.5
  events+=("$(since) s: service started again: $(grep 'spool on in' "$logs/service.log" | tail -1 | sed 's/^.*INFO: //')")
done
sleep "$(awk -v b="$store_back" -v n="$(date +%s.%N)" 'BEGIN { d = b - n; printf "%.3f", (d > 0 ? d : 0) }')"
# On its data folder again; the set-up is not repeated.
start_store
events+=("$(since) s: PocketBase started again on its data")
status=0
wait "$soak" || status=1
events+=("$(since) s: every report answered 202 and the spool empty")
check_service_log || status=1
cat "$logs/soak.out"
printf '%s\n' "${events[@]}"

counts="$(grep '^installations: complete' "$logs/soak.out" || true)"
count_of() { sed -n "s/.* $1 \([0-9]*\).*/\1/p" <<<"$counts"; }
lost="$(count_of lost)"; duplicated="$(count_of duplicated)"; wrong="$(count_of wrong_status)"
complete="$(sed -n 's/^installations: complete \([0-9]*\).*/\1/p' <<<"$counts")"
result=missed
[ "$status" = 0 ] && [ "$lost" = 0 ] && [ "$duplicated" = 0 ] && result=met
{
  echo "# The spool's fault run (PB_BATCH=$batch)"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $pocketbase, $(nproc) cores ($(taskset -pc $$ | sed 's/.*: //') of the machine's $(nproc --all)); load average (1, 5, 15 min) before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "\`bench/spool_fault.sh $reports $senders $down\` (PB_BATCH=$batch): $pocketbase with its data on disk,"
  echo "the service with SPOOL_DIR, each report sent until answered 202; then every installation's record checked."
  echo
  echo "| Goal row | Goal | Measured | Store | Result |"
  echo "|---|---|---|---|---|"
  echo "| fault run (PB_BATCH=$batch): $reports reports, PocketBase stopped for $down s, the service SIGKILLed twice | 0 lost, 0 duplicated | ${lost:-?} lost, ${duplicated:-?} duplicated, ${wrong:-?} with a wrong status; ${complete:-?} of $((reports / 2)) installations complete | $pocketbase | $result |"
  echo
  printf -- '- %s\n' "${events[@]}"
  echo
  echo '```'
  cat "$logs/soak.out"
  echo '```'
  echo
  echo "Service log: $(grep -c 'WARN: spool delivery failed' "$logs/service.log" || true) × 'spool delivery failed', $(grep -c 'refused by the store' "$logs/service.log" || true) dead letters, $(grep -c 'spool on in' "$logs/service.log") starts."
} >"$logs/result.md"
mkdir -p "$root/bench/results"
suffix=""
[ "$batch" = true ] && suffix=_batch
cp "$logs/result.md" "$root/bench/results/spool_fault$suffix.md"
exit $status

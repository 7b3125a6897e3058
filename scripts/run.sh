#!/usr/bin/env bash
# Builds and starts the development store and the service on it, ready for a browser at
# http://localhost:8080. Ctrl-C stops both. Settings of the service (ENABLE_REDIS, SMTP_*, ...)
# are taken from the environment as usual; the store connection is set up here.
#   scripts/run.sh --demo   also seeds the store with a month of history (DEVSTORE_SEED records
#                           over DEVSTORE_SEED_SPAN, default 2400 over 30d) and posts today's demo
#                           installations (scripts/demo.sh) once the service is up, with rate
#                           limiting off unless RATE_LIMIT_RPM is set
# QH_BUILD_DIR (default build/) is the build directory, DEVSTORE_DB (default data/devstore.db)
# the store's file.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/setup.sh"

demo=0
for arg in "$@"; do
  case "$arg" in
    --demo) demo=1 ;;
    *) qh_log "unknown argument: $arg (usage: scripts/run.sh [--demo])"; exit 2 ;;
  esac
done

qh_ensure_packages
build="${QH_BUILD_DIR:-$QH_ROOT/build}"
QH_BUILD_TARGETS="quellhaven devstore" qh_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

store_addr="${DEVSTORE_LISTEN:-127.0.0.1:8090}"
identity="service@quellhaven.local"
# A fresh password for every run, handed to both processes through their environment only.
password="$(head -c 24 /dev/urandom | base64 | tr -d '/+=')"
db="${DEVSTORE_DB:-$QH_ROOT/data/devstore.db}"
mkdir -p "$(dirname "$db")"

pids=()
stop_all() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap stop_all EXIT
trap 'exit 130' INT TERM

if [ "$demo" = 1 ]; then
  # A month of history before today's live reports, the same records on every run (a fixed
  # seed; a restart on the same file replaces them, dated from the new start).
  export DEVSTORE_SEED="${DEVSTORE_SEED:-2400}" DEVSTORE_SEED_SPAN="${DEVSTORE_SEED_SPAN:-30d}"
  # The month holds more than the newest 500 records the statistics read by default.
  export STATS_MAX_RECORDS="${STATS_MAX_RECORDS:-10000}"
  qh_log "seeding the development store with $DEVSTORE_SEED records over the last $DEVSTORE_SEED_SPAN"
fi
qh_log "starting the development store on $store_addr (data in $db)"
DEVSTORE_LISTEN="$store_addr" DEVSTORE_DB="$db" \
DEVSTORE_IDENTITY="$identity" DEVSTORE_PASSWORD="$password" \
  "$build/devstore" &
pids+=($!)

host="${store_addr%:*}"; port="${store_addr##*:}"
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null && break
  kill -0 "${pids[0]}" 2>/dev/null || { qh_log "the development store did not start"; exit 1; }
  sleep 0.1
done

listen="${LISTEN_ADDR:-:8080}"
if [ "$demo" = 1 ]; then
  # The demo posts from one address, faster than the default limit allows.
  export RATE_LIMIT_RPM="${RATE_LIMIT_RPM:-0}"
fi
qh_log "starting quellhaven on $listen: open http://localhost:${listen##*:}"
LISTEN_ADDR="$listen" PB_URL="http://$store_addr" PB_IDENTITY="$identity" PB_PASSWORD="$password" \
  "$build/quellhaven" &
pids+=($!)

if [ "$demo" = 1 ]; then
  service="http://127.0.0.1:${listen##*:}"
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "$service/healthz" && break
    kill -0 "${pids[1]}" 2>/dev/null || { qh_log "the service did not start"; exit 1; }
    sleep 0.1
  done
  qh_log "posting demo installations to $service"
  "$QH_ROOT/scripts/demo.sh" "$service" || qh_log "the demo reports were not all accepted"
fi

# Stop as soon as either process ends.
wait -n "${pids[@]}"

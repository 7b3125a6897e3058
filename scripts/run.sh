#!/usr/bin/env bash
# Builds and starts the development store and the service on it, ready for a browser at
# http://localhost:8080. Ctrl-C stops both. Settings of the service (ENABLE_REDIS, SMTP_*, ...)
# are taken from the environment as usual; the store connection is set up here.
#   scripts/run.sh --demo   also posts demo installations (scripts/demo.sh) once the service is
#                           up, with rate limiting off unless RATE_LIMIT_RPM is set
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
QH_BUILD_TARGETS="quellhaven devstore" qh_build "$QH_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

store_addr="${DEVSTORE_LISTEN:-127.0.0.1:8090}"
identity="service@quellhaven.local"
# A fresh password for every run, handed to both processes through their environment only.
password="$(head -c 24 /dev/urandom | base64 | tr -d '/+=')"
mkdir -p "$QH_ROOT/data"

pids=()
stop_all() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap stop_all EXIT
trap 'exit 130' INT TERM

qh_log "starting the development store on $store_addr (data in data/devstore.db)"
DEVSTORE_LISTEN="$store_addr" DEVSTORE_DB="$QH_ROOT/data/devstore.db" \
DEVSTORE_IDENTITY="$identity" DEVSTORE_PASSWORD="$password" \
  "$QH_ROOT/build/devstore" &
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
  "$QH_ROOT/build/quellhaven" &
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

#!/usr/bin/env bash
# The service under ThreadSanitizer with its event loops busy: builds the service and the
# development store with -fsanitize=thread into build-tsan, starts the store (3-second sign-in
# tokens, so sign-ins run while reports flow) and the service (cache entries live 1 s, so the
# dashboard misses and refills while it is read), then loads it with wrk: "installing" and final
# reports (bench/telemetry_wrk.lua), the dashboard (bench/dashboard.lua) and /healthz, and
# stops it with SIGTERM. Fails when ThreadSanitizer reported anything in the service.
# Loopback only.
#   bench/tsan_load.sh [DURATION]    (DURATION per load, default 10s)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib/setup.sh"
duration="${1:-10s}"
qh_ensure_packages wrk
QH_BUILD_TARGETS="quellhaven devstore" qh_build "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQH_BUILD_TESTS=OFF -DQH_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wno-tsan -g1" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
store_port="$(free_port)"; service_port="$(free_port)"
password="$(head -c 24 /dev/urandom | base64 | tr -d '/+=')"
logs="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$logs"' EXIT

DEVSTORE_LISTEN="127.0.0.1:$store_port" DEVSTORE_PASSWORD="$password" DEVSTORE_TOKEN_TTL=3s \
  DEVSTORE_SCHEMA="$root/tools/devstore/telemetry_schema.json" "$root/build-tsan/devstore" 2>"$logs/store.log" &
pids+=($!)
env -i PATH="$PATH" TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1" \
  LISTEN_ADDR="127.0.0.1:$service_port" PB_URL="http://127.0.0.1:$store_port" \
  PB_IDENTITY="service@quellhaven.local" PB_PASSWORD="$password" RATE_LIMIT_RPM=0 CACHE_TTL_SECONDS=1 \
  "$root/build-tsan/quellhaven" 2>"$logs/service.log" &
service_pid=$!
pids+=($service_pid)
base="http://127.0.0.1:$service_port"
for _ in $(seq 1 100); do curl -sf -o /dev/null "$base/healthz" && break; sleep 0.1; done

qh_log "ingest: installing"
wrk -t2 -c64 -d"$duration" -s "$root/bench/telemetry_wrk.lua" "$base/telemetry" | grep -E "Requests/sec|Non-2xx"
qh_log "ingest: final reports"
wrk -t2 -c64 -d"$duration" -s "$root/bench/telemetry_wrk.lua" "$base/telemetry" -- sucess | grep -E "Requests/sec|Non-2xx"
qh_log "dashboard (entries live 1 s)"
wrk -t2 -c32 -d"$duration" -s "$root/bench/dashboard.lua" "$base/api/dashboard?days=30" | grep -E "Requests/sec|X-Cache"
qh_log "healthz"
wrk -t2 -c64 -d"$duration" "$base/healthz" | grep -E "Requests/sec|Non-2xx"

kill -TERM "$service_pid"
wait "$service_pid" || true
grep -E "stopped on" "$logs/service.log" || true
reports="$(grep -c "WARNING: ThreadSanitizer" "$logs/service.log" || true)"
if [ "$reports" != "0" ]; then
  grep -A30 "WARNING: ThreadSanitizer" "$logs/service.log" | head -120
  echo "FAIL: ThreadSanitizer reported $reports time(s) in the service"
  exit 1
fi
echo "ThreadSanitizer: no report in the service"

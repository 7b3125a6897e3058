#!/usr/bin/env bash
# The service under ThreadSanitizer with its event loops busy: builds the service with
# -fsanitize=thread into build-tsan, starts a real PocketBase (400 records seeded for the
# dashboard; sign-in tokens of 10 s, PocketBase's shortest, so sign-ins run while reports flow)
# and the service (cache entries live 1 s, so the dashboard misses and refills while it is
# read), with its rate limit and cache in a redis-server (an allowance no run uses up, so every
# report goes through the shared limit), then loads it with wrk: "installing" and final reports
# (bench/telemetry_wrk.lua; Redis is stopped and started again during the final reports, so
# decisions fall back and come back), the dashboard (bench/dashboard.lua) and /healthz, and
# stops it with SIGTERM. Fails when ThreadSanitizer reported anything in the service.
# Loopback only.
#   bench/tsan_load.sh [DURATION]    (DURATION per load, default 10s)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib/setup.sh"
duration="${1:-10s}"
qh_ensure_packages wrk redis-server
QH_BUILD_TARGETS="quellhaven" qh_build "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQH_BUILD_TESTS=OFF -DQH_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wno-tsan -g1" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
QH_BUILD_DIR="$root/build-tsan"
source "$root/bench/lib/start_services.sh"

redis_port="$(free_port)"
start_redis() {
  redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no >>"$logs/redis.log" 2>&1 &
  redis_pid=$!
  pids+=($redis_pid)
  for _ in $(seq 1 50); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && return 0; sleep 0.1; done
}
start_redis
start_store
python3 "$root/bench/lib/pb_bench.py" token-duration "http://127.0.0.1:$store_port" _dev_telemetry_service 10
store_seed '{"count":400,"spanSeconds":86400,"prefix":"tsan-"}'
start_service TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1" CACHE_TTL_SECONDS=1 \
  RATE_LIMIT_RPM=1000000000 RATE_BURST=1000000000 RATE_LIMIT_REDIS=true ENABLE_REDIS=true \
  REDIS_URL="redis://127.0.0.1:$redis_port"
base="http://127.0.0.1:$service_port"
for _ in $(seq 1 100); do curl -sf -o /dev/null "$base/healthz" && break; sleep 0.1; done

qh_log "ingest: installing"
wrk -t2 -c64 -d"$duration" -s "$root/bench/telemetry_wrk.lua" "$base/telemetry" -- installing tsan |
  grep -E "Requests/sec|Non-2xx"
qh_log "ingest: final reports (Redis stopped and started again meanwhile)"
(sleep 2; kill "$redis_pid"; sleep 2; start_redis) &
restarter=$!
# The same ids as the installing run: final reports of stored installations, one PATCH each.
wrk -t2 -c64 -d"$duration" -s "$root/bench/telemetry_wrk.lua" "$base/telemetry" -- sucess tsan |
  grep -E "Requests/sec|Non-2xx"
wait "$restarter"
# The restarted server was started in that subshell: stop it with the rest at the end.
mapfile -t -O "${#pids[@]}" pids < <(pgrep -f "redis-server 127.0.0.1:$redis_port")
grep -E "redis rate limit" "$logs/service.log" || true
qh_log "dashboard (entries live 1 s)"
wrk -t2 -c32 -d"$duration" -s "$root/bench/dashboard.lua" "$base/api/dashboard?days=30" | grep -E "Requests/sec|X-Cache"
qh_log "healthz"
wrk -t2 -c64 -d"$duration" "$base/healthz" | grep -E "Requests/sec|Non-2xx"

kill -TERM "$service_pid"
wait "$service_pid" || true
grep -E "stopped on" "$logs/service.log" || true
sanitizer_report
echo "ThreadSanitizer: no report in the service"

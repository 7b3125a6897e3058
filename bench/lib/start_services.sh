# Shared start of the scripts that drive the service binary directly (soak, slowloris, the spool
# runs): a real PocketBase (scripts/lib/pocketbase.sh) and the service on free loopback ports
# with a fresh password. Source it; it sets QH_BUILD_DIR (a Release build in build-bench unless
# given), store_port, service_port, password, logs (a directory with store.log, service.log and
# PocketBase's data in pb/), store_pid and service_pid, defines start_store [FLAGS...] (flags of
# scripts/pocketbase-setup.py, e.g. --batch; a second call starts the same store again on its
# data), start_service [NAME=value...], start_services [NAME=value...] (both; extra service
# settings), store_seed JSON and check_service_log, and stops everything it started when the
# script ends.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/scripts/lib/setup.sh"
source "$root/scripts/lib/pocketbase.sh"
if [ -z "${QH_BUILD_DIR:-}" ]; then
  # The build's progress to standard error: the scripts' standard output is their result.
  QH_BUILD_TARGETS="quellhaven" qh_build "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DQH_BUILD_TESTS=OFF >&2
  QH_BUILD_DIR="$root/build-bench"
fi
qh_ensure_pocketbase 2>/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
store_port="$(free_port)"; service_port="$(free_port)"
password="$(head -c 24 /dev/urandom | base64 | tr -d '/+=')"
logs="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$logs"' EXIT

start_store() {
  local first=0
  [ -d "$logs/pb" ] || first=1
  qh_pocketbase_start "127.0.0.1:$store_port" "$logs/pb" --seed-hooks 2>>"$logs/store.log" || {
    cat "$logs/store.log" "$logs/pb/serve.log" 2>/dev/null; return 1; }
  store_pid=$QH_PB_PID
  pids+=($store_pid)
  if [ "$first" = 1 ] || [ $# -gt 0 ]; then
    PB_IDENTITY="service@quellhaven.local" PB_PASSWORD="$password" \
      qh_pocketbase_setup "http://127.0.0.1:$store_port" "$@" >>"$logs/store.log" 2>&1 || {
      echo "the store set-up failed"; cat "$logs/store.log"; return 1; }
  fi
}

# store_seed JSON: posts to the seeding hook (the collection is filled in when the JSON has none).
store_seed() {
  local body="$1"
  case "$body" in *'"collection"'*) ;; *) body="{\"collection\":\"_dev_telemetry_data\",${body#\{}" ;; esac
  qh_pocketbase_seed "http://127.0.0.1:$store_port" "$body" >/dev/null
}

start_service() {
  env -i PATH="$PATH" LISTEN_ADDR="127.0.0.1:$service_port" PB_URL="http://127.0.0.1:$store_port" \
    PB_IDENTITY="service@quellhaven.local" PB_PASSWORD="$password" RATE_LIMIT_RPM=0 \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
    "$@" "$QH_BUILD_DIR/quellhaven" 2>>"$logs/service.log" &
  service_pid=$!
  pids+=($service_pid)
  local ready="import socket,sys; socket.create_connection(('127.0.0.1', $service_port), 0.2)"
  for _ in $(seq 1 "${QH_START_TRIES:-100}"); do python3 -c "$ready" 2>/dev/null && return 0; sleep 0.1; done
  echo "the service did not start"; cat "$logs/service.log"; return 1
}

start_services() {
  start_store || return 1
  start_service "$@"
}

# start_counted_service [NAME=value...]: a second service like start_service's, reaching the
# store through bench/lib/store_proxy.py, which counts what the store returns; sets proxy_port,
# counted_port and counted_pid. Its answers come later than the first's; only its counts matter.
start_counted_service() {
  proxy_port="$(free_port)"
  python3 "$root/bench/lib/store_proxy.py" "$proxy_port" "$store_port" 2>>"$logs/proxy.log" &
  pids+=($!)
  counted_port="$(free_port)"
  env -i PATH="$PATH" LISTEN_ADDR="127.0.0.1:$counted_port" PB_URL="http://127.0.0.1:$proxy_port" \
    PB_IDENTITY="service@quellhaven.local" PB_PASSWORD="$password" RATE_LIMIT_RPM=0 "$@" \
    "$QH_BUILD_DIR/quellhaven" 2>>"$logs/counted.log" &
  counted_pid=$!
  pids+=($counted_pid)
}

# proxy_count KEY: one of the counting proxy's counts so far.
proxy_count() {
  curl -sf "http://127.0.0.1:$proxy_port/_proxy/counts" | python3 -c "import json, sys; print(json.load(sys.stdin)['$1'])"
}

# rss_mb PID: the process's resident memory, MB.
rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

# sanitizer_report: fails (status 1), showing the first reports, when a sanitizer wrote to the
# service log.
sanitizer_report() {
  local found='ERROR: AddressSanitizer|runtime error:|WARNING: ThreadSanitizer'
  grep -q -E "$found" "$logs/service.log" || return 0
  echo "FAIL: sanitizer report in the service log"
  grep -m5 -A5 -E "$found" "$logs/service.log"
  return 1
}

# check_service_log: fails (status 1) when the service is gone or a sanitizer reported.
check_service_log() {
  local ok=0
  if ! kill -0 "$service_pid" 2>/dev/null; then echo "FAIL: the service is gone"; ok=1; fi
  sanitizer_report || ok=1
  return $ok
}

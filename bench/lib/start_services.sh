# Shared start of the scripts that drive the service binary directly (soak, slowloris): a
# development store and the service on free loopback ports with a fresh password. Source it;
# it sets QH_BUILD_DIR (a Release build in build-bench unless given), store_port, service_port,
# password, logs (a directory with store.log and service.log), store_pid and service_pid, defines
# start_services [NAME=value...] (extra service settings) and check_service_log, and stops
# everything it started when the script ends.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ -z "${QH_BUILD_DIR:-}" ]; then
  source "$root/scripts/lib/setup.sh"
  QH_BUILD_TARGETS="quellhaven devstore" qh_build "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DQH_BUILD_TESTS=OFF
  QH_BUILD_DIR="$root/build-bench"
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
store_port="$(free_port)"; service_port="$(free_port)"
password="$(head -c 24 /dev/urandom | base64 | tr -d '/+=')"
logs="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$logs"' EXIT

start_services() {
  DEVSTORE_LISTEN="127.0.0.1:$store_port" DEVSTORE_PASSWORD="$password" \
    DEVSTORE_COLLECTIONS="$root/deploy/pocketbase/collections.json" "$QH_BUILD_DIR/devstore" 2>"$logs/store.log" &
  store_pid=$!
  pids+=($store_pid)
  env -i PATH="$PATH" LISTEN_ADDR="127.0.0.1:$service_port" PB_URL="http://127.0.0.1:$store_port" \
    PB_IDENTITY="service@quellhaven.local" PB_PASSWORD="$password" RATE_LIMIT_RPM=0 \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
    "$@" "$QH_BUILD_DIR/quellhaven" 2>"$logs/service.log" &
  service_pid=$!
  pids+=($service_pid)
  local ready="import socket,sys; [socket.create_connection(('127.0.0.1', p), 0.2) for p in ($store_port, $service_port)]"
  # QH_START_TRIES: a store seeding millions of records needs longer than the default ~30 s.
  for _ in $(seq 1 "${QH_START_TRIES:-100}"); do python3 -c "$ready" 2>/dev/null && return 0; sleep 0.1; done
  echo "the store or the service did not start"; cat "$logs/store.log" "$logs/service.log"; return 1
}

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

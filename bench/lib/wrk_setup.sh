# Shared start of the wrk benchmarks: installs wrk, builds a Release service and development
# store (plus the targets in QH_BENCH_TARGETS, and the packages in QH_BENCH_PACKAGES), picks free loopback ports and a password, and
# starts the store (DEVSTORE_* settings in the environment reach it). Source it from a bench
# script with the script's arguments; it sets duration, connections, store_port, store_pid,
# service_port, password and pids (every process in pids is stopped when the script ends),
# and defines stop_processes, free_port, run_service, start_service [VAR=value...] and wait_for URL.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/setup.sh"

duration="${1:-10s}"
connections="${2:-64}"
qh_ensure_packages wrk ${QH_BENCH_PACKAGES:-}
QH_BUILD_TARGETS="quellhaven devstore ${QH_BENCH_TARGETS:-}" qh_build "$QH_ROOT/build-bench" \
  -DCMAKE_BUILD_TYPE=Release -DQH_BUILD_TESTS=OFF -DQH_BUILD_BENCH=ON

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
store_port="$(free_port)"; service_port="$(free_port)"
password="$(head -c 24 /dev/urandom | base64 | tr -d '/+=')"

pids=()
stop_processes() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_processes EXIT

DEVSTORE_LISTEN="127.0.0.1:$store_port" DEVSTORE_PASSWORD="$password" \
  "$QH_ROOT/build-bench/devstore" 2>/dev/null &
store_pid=$!
pids+=($store_pid)
sleep 0.5

# run_service PORT STORE_PORT [VAR=value...]: a service on PORT against the store on STORE_PORT,
# with extra settings; its pid is left in service_pid.
run_service() {
  local port="$1" store="$2"
  shift 2
  env LISTEN_ADDR="127.0.0.1:$port" PB_URL="http://127.0.0.1:$store" \
    PB_IDENTITY="service@quellhaven.local" PB_PASSWORD="$password" "$@" \
    "$QH_ROOT/build-bench/quellhaven" 2>/dev/null &
  service_pid=$!
  pids+=($!)
}

# start_service [VAR=value...]: the service on service_port against the store, with extra settings.
start_service() { run_service "$service_port" "$store_port" "$@"; }

# wait_for URL: until URL answers 200 (at most 5 s).
wait_for() {
  for _ in $(seq 1 50); do
    python3 -c "import urllib.request,sys; sys.exit(0 if urllib.request.urlopen('$1').status == 200 else 1)" 2>/dev/null && return 0
    sleep 0.1
  done
}

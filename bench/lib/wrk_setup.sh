# Shared start of the wrk benchmarks: installs wrk, builds a Release service (plus the targets in
# QH_BENCH_TARGETS, and the packages in QH_BENCH_PACKAGES) into build-bench, picks free loopback
# ports and a password, and starts a real PocketBase through bench/lib/start_services.sh (set up
# with the flags in QH_STORE_SETUP, e.g. --batch). Source it from a bench script with the
# script's arguments; it sets duration, connections, store_port, store_pid, service_port,
# password, logs and pids (every process in pids is stopped when the script ends), and defines
# stop_processes, free_port, run_service, start_service [VAR=value...], store_seed JSON and
# wait_for URL.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/setup.sh"

duration="${1:-10s}"
connections="${2:-64}"
qh_ensure_packages wrk ${QH_BENCH_PACKAGES:-}
QH_BUILD_TARGETS="quellhaven ${QH_BENCH_TARGETS:-}" qh_build "$QH_ROOT/build-bench" \
  -DCMAKE_BUILD_TYPE=Release -DQH_BUILD_TESTS=OFF -DQH_BUILD_BENCH=ON
QH_BUILD_DIR="$QH_ROOT/build-bench"
source "$QH_ROOT/bench/lib/start_services.sh"

# start_services.sh's exit trap stops its processes and removes its logs; this is the same
# for scripts that set a trap of their own.
# QH_BENCH_LOGS names a folder that keeps the logs (the services', PocketBase's) for a look after.
stop_processes() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${QH_BENCH_LOGS:-}" ] && mkdir -p "$QH_BENCH_LOGS" && cp -r "$logs"/*.log "$logs/pb/serve.log" "$QH_BENCH_LOGS/" 2>/dev/null
  rm -rf "$logs"
}
trap stop_processes EXIT

# shellcheck disable=SC2086  # QH_STORE_SETUP holds separate flags
start_store ${QH_STORE_SETUP:-} || exit 1

# run_service PORT STORE_PORT [VAR=value...]: a service on PORT against the store on STORE_PORT,
# with extra settings; its pid is left in service_pid. The statistics are one read of the window
# (the stub's fixed list cannot be read day by day; day tallies have bench/stats_days.sh).
run_service() {
  local port="$1" store="$2"
  shift 2
  env LISTEN_ADDR="127.0.0.1:$port" PB_URL="http://127.0.0.1:$store" \
    PB_IDENTITY="service@quellhaven.local" PB_PASSWORD="$password" STATS_DAY_TALLIES=false "$@" \
    "$QH_ROOT/build-bench/quellhaven" 2>>"$logs/service-$port.log" &
  service_pid=$!
  pids+=($!)
}

# wait_for URL: until URL answers 200 (at most 5 s).
wait_for() {
  for _ in $(seq 1 50); do
    python3 -c "import urllib.request,sys; sys.exit(0 if urllib.request.urlopen('$1').status == 200 else 1)" 2>/dev/null && return 0
    sleep 0.1
  done
}

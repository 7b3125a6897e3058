# Sourced by the wrk scripts: builds a Release service and development store into build-bench,
# starts both on free loopback ports (extra service settings from QH_BENCH_ENV, "NAME=value"
# words) and waits until /healthz answers. Sets service_port; stops both on exit.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/setup.sh"

qh_ensure_packages wrk
QH_BUILD_TARGETS="quellhaven devstore" qh_build "$QH_ROOT/build-bench" -DCMAKE_BUILD_TYPE=Release -DQH_BUILD_TESTS=OFF

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
store_port="$(free_port)"; service_port="$(free_port)"
password="$(head -c 24 /dev/urandom | base64 | tr -d '/+=')"

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT

DEVSTORE_LISTEN="127.0.0.1:$store_port" DEVSTORE_PASSWORD="$password" \
  "$QH_ROOT/build-bench/devstore" 2>/dev/null &
pids+=($!)
sleep 0.5
env ${QH_BENCH_ENV:-} LISTEN_ADDR="127.0.0.1:$service_port" PB_URL="http://127.0.0.1:$store_port" \
PB_IDENTITY="service@quellhaven.local" PB_PASSWORD="$password" \
  "$QH_ROOT/build-bench/quellhaven" 2>/dev/null &
pids+=($!)

for _ in $(seq 1 50); do
  python3 -c "import urllib.request,sys; sys.exit(0 if urllib.request.urlopen('http://127.0.0.1:$service_port/healthz').status == 200 else 1)" 2>/dev/null && break
  sleep 0.1
done

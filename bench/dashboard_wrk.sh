#!/usr/bin/env bash
# Load benchmark of /api/dashboard with a warm in-memory cache: the development store holds a
# few hundred records, one request fills the cache, then wrk loads the endpoint and counts
# X-Cache answers (bench/dashboard.lua). Loopback only; runs for DURATION (default 10s).
#   bench/dashboard_wrk.sh [DURATION] [CONNECTIONS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/setup.sh"

duration="${1:-10s}"
connections="${2:-64}"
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

# A few hundred records for the aggregation to count.
python3 - "$store_port" "$password" <<'PY'
import json, sys, urllib.request
port, password = sys.argv[1], sys.argv[2]
base = f"http://127.0.0.1:{port}/api/collections"
def post(url, body, token=None):
    req = urllib.request.Request(url, json.dumps(body).encode(), {"Content-Type": "application/json"})
    if token: req.add_header("Authorization", "Bearer " + token)
    return json.load(urllib.request.urlopen(req))
token = post(f"{base}/_dev_telemetry_service/auth-with-password",
             {"identity": "service@quellhaven.local", "password": password})["token"]
apps = ["nginx", "redis", "plex", "jellyfin", "pihole", "gitea", "grafana"]
for i in range(400):
    status = ["sucess", "sucess", "failed", "installing"][i % 4]
    post(f"{base}/_dev_telemetry_data/records",
         {"random_id": f"bench-{i}", "type": "lxc", "nsapp": apps[i % len(apps)], "status": status,
          "os_type": "debian", "error": "curl: timeout" if status == "failed" else ""}, token)
PY

LISTEN_ADDR="127.0.0.1:$service_port" PB_URL="http://127.0.0.1:$store_port" \
PB_IDENTITY="service@quellhaven.local" PB_PASSWORD="$password" CACHE_TTL_SECONDS=3600 \
  "$QH_ROOT/build-bench/quellhaven" 2>/dev/null &
pids+=($!)

url="http://127.0.0.1:$service_port/api/dashboard?days=30"
for _ in $(seq 1 50); do
  python3 -c "import urllib.request,sys; sys.exit(0 if urllib.request.urlopen('$url').status == 200 else 1)" 2>/dev/null && break
  sleep 0.1
done

wrk -t2 -c"$connections" -d"$duration" --latency -s "$QH_ROOT/bench/dashboard.lua" "$url"

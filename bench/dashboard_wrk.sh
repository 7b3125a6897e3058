#!/usr/bin/env bash
# Load benchmark of /api/dashboard with a warm in-memory cache: the development store holds a
# few hundred records, one request fills the cache, then wrk loads the endpoint and counts
# X-Cache answers (bench/dashboard.lua). Loopback only; runs for DURATION (default 10s).
#   bench/dashboard_wrk.sh [DURATION] [CONNECTIONS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/wrk_setup.sh"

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

start_service CACHE_TTL_SECONDS=3600
url="http://127.0.0.1:$service_port/api/dashboard?days=30"
wait_for "$url"  # the first answer fills the cache
wrk -t2 -c"$connections" -d"$duration" --latency -s "$QH_ROOT/bench/dashboard.lua" "$url"

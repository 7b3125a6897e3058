#!/usr/bin/env bash
# Load benchmark of /api/dashboard with a warm in-memory cache: a real PocketBase holds a few
# hundred records (seeded through tools/pocketbase/pb_hooks/seed.pb.js), one request fills the
# cache, then wrk loads the endpoint and counts X-Cache answers (bench/dashboard.lua). Loopback
# only; runs for DURATION (default 10s).
#   bench/dashboard_wrk.sh [DURATION] [CONNECTIONS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/wrk_setup.sh"

# A few hundred records of the last day for the aggregation to count.
store_seed '{"count":400,"spanSeconds":86400,"prefix":"bench-"}'

start_service CACHE_TTL_SECONDS=3600
url="http://127.0.0.1:$service_port/api/dashboard?days=30"
wait_for "$url"  # the first answer fills the cache
wrk -t2 -c"$connections" -d"$duration" --latency -s "$QH_ROOT/bench/dashboard.lua" "$url"

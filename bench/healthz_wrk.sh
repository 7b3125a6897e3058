#!/usr/bin/env bash
# Load benchmark of the service frame: /healthz under wrk, with a real PocketBase behind it.
# Each check needs the held sign-in and the store's own GET /api/health, one of which at a time
# is shared by every check and reused for about a second. Loopback only; runs for DURATION
# (default 10s).
#   bench/healthz_wrk.sh [DURATION] [CONNECTIONS]
# 1. The service straight to PocketBase: its requests a second.
# 2. The same flood on a second service that reaches PocketBase through bench/lib/store_proxy.py:
#    the health requests the store saw, and how many a second.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/wrk_setup.sh"

start_service
wait_for "http://127.0.0.1:$service_port/healthz"
echo "== /healthz, service straight to PocketBase"
wrk -t2 -c"$connections" -d"$duration" --latency "http://127.0.0.1:$service_port/healthz"

start_counted_service
wait_for "http://127.0.0.1:$counted_port/healthz"
before="$(proxy_count health)"
started="$(date +%s.%N)"
echo "== /healthz, service through the counting proxy"
wrk -t2 -c"$connections" -d"$duration" "http://127.0.0.1:$counted_port/healthz"
ended="$(date +%s.%N)"
after="$(proxy_count health)"
python3 -c "
seen = $after - $before
span = $ended - $started
print(f'store health requests during the flood: {seen} in {span:.1f} s = {seen / span:.2f}/s')"

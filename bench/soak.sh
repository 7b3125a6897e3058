#!/usr/bin/env bash
# No loss under load: starts PocketBase and the service on free loopback ports, the service
# reaching PocketBase through a proxy that bench/soak.py runs, posts REPORTS installation
# reports (two per installation) from SENDERS concurrent senders while that proxy drops the
# store's connections now and then, and checks every installation's record in PocketBase
# against the answers (bench/soak.py says how). Prints the counts; exits 1 on any loss or
# duplicate.
#   bench/soak.sh [REPORTS] [SENDERS]          (defaults 100000 and 64)
# QH_BUILD_DIR names a build holding quellhaven; without it a Release build is made in
# build-bench.
set -euo pipefail
reports="${1:-100000}"
senders="${2:-64}"
source "$(dirname "${BASH_SOURCE[0]}")/lib/start_services.sh"
start_store
proxy_port="$(free_port)"
# The proxy listens once soak.py runs, before its first report: the service signs in on demand.
start_service PB_URL="http://127.0.0.1:$proxy_port"

status=0
python3 "$root/bench/soak.py" --service "127.0.0.1:$service_port" --store "127.0.0.1:$store_port" \
  --proxy "127.0.0.1:$proxy_port" --password "$password" --reports "$reports" --senders "$senders" || status=1
echo "service log: $(grep -c 'pocketbase write failed: ' "$logs/service.log" || true) lines 'pocketbase write failed'"
check_service_log || status=1
exit $status

#!/usr/bin/env bash
# No loss under load: starts a development store and the service on free loopback ports, posts
# REPORTS installation reports (two per installation) from SENDERS concurrent senders while the
# store drops connections now and then, and checks every installation's record against the
# answers (bench/soak.py says how). Prints the counts; exits 1 on any loss or duplicate.
#   bench/soak.sh [REPORTS] [SENDERS]          (defaults 100000 and 64)
# QH_BUILD_DIR names a build holding quellhaven and devstore; without it a Release build is made
# in build-bench.
set -euo pipefail
reports="${1:-100000}"
senders="${2:-64}"
source "$(dirname "${BASH_SOURCE[0]}")/lib/start_services.sh"
start_services

status=0
python3 "$root/bench/soak.py" --service "127.0.0.1:$service_port" --store "127.0.0.1:$store_port" \
  --password "$password" --reports "$reports" --senders "$senders" || status=1
echo "service log: $(grep -c 'pocketbase write failed: ' "$logs/service.log" || true) lines 'pocketbase write failed'"
check_service_log || status=1
exit $status

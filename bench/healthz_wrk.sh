#!/usr/bin/env bash
# Load benchmark of the service frame: /healthz (served from the cached sign-in) under wrk,
# with a real PocketBase behind it. Loopback only; runs for DURATION (default 10s).
#   bench/healthz_wrk.sh [DURATION] [CONNECTIONS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/wrk_setup.sh"

start_service
wait_for "http://127.0.0.1:$service_port/healthz"
wrk -t2 -c"$connections" -d"$duration" --latency "http://127.0.0.1:$service_port/healthz"

#!/usr/bin/env bash
# Load benchmark of the service frame: /healthz (served from the cached sign-in) under wrk,
# with the development store behind it. Loopback only; runs for DURATION (default 10s).
#   bench/healthz_wrk.sh [DURATION] [CONNECTIONS]
set -euo pipefail
duration="${1:-10s}"
connections="${2:-64}"
source "$(dirname "${BASH_SOURCE[0]}")/lib/services.sh"

wrk -t2 -c"$connections" -d"$duration" --latency "http://127.0.0.1:$service_port/healthz"

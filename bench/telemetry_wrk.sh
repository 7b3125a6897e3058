#!/usr/bin/env bash
# Load benchmark of ingestion: valid reports POSTed to /telemetry under wrk
# (bench/telemetry_wrk.lua), each written to a real PocketBase. Rate limiting is off so
# every request goes the whole way. Loopback only; runs for DURATION (default 10s).
#   bench/telemetry_wrk.sh [DURATION] [CONNECTIONS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/wrk_setup.sh"

start_service RATE_LIMIT_RPM=0
wait_for "http://127.0.0.1:$service_port/healthz"
wrk -t2 -c"$connections" -d"$duration" --latency -s "$QH_ROOT/bench/telemetry_wrk.lua" \
  "http://127.0.0.1:$service_port/telemetry"

#!/usr/bin/env bash
# Slow clients: CONNECTIONS connections (default 2000) send their request headers a byte a
# second while other clients use /healthz and POST /telemetry; every slow one must be closed
# unanswered at the 3-second header deadline and the others served meanwhile (bench/slowloris.py).
#   bench/slowloris.sh [CONNECTIONS]
# Against a real PocketBase (bench/lib/start_services.sh). QH_BUILD_DIR names a build holding
# quellhaven; without it a Release build is made in build-bench.
set -euo pipefail
connections="${1:-2000}"
source "$(dirname "${BASH_SOURCE[0]}")/lib/start_services.sh"
start_services

status=0
python3 "$root/bench/slowloris.py" --service "127.0.0.1:$service_port" --connections "$connections" || status=1
check_service_log || status=1
exit $status

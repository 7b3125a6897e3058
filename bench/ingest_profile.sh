#!/usr/bin/env bash
# Instructions per ingest request: the service under callgrind (one event loop) against the
# nginx stub store of bench/lib/stub_store.sh, one keep-alive client posting REQUESTS reports
# after a warm-up; the counts are zeroed after the warm-up (sign-in, first store connection)
# and dumped after the last answer, so start-up and shutdown are not counted. Instruction
# counts repeat run after run, even on a loaded machine.
#   bench/ingest_profile.sh [REQUESTS [STATUS]]   (default 2000 final reports, "sucess";
#                                                 "installing" measures the create)
# QH_BUILD_DIR: the build whose quellhaven runs (default: RelWithDebInfo, -O2 -g1, into
# build-profile). QH_PROFILE_OUT: where the callgrind file goes (default: a temporary file,
# named in the output); read it with callgrind_annotate --inclusive=yes.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

requests="${1:-2000}"
report_status="${2:-sucess}"
warmup=200
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../scripts/lib/setup.sh"
source "$here/lib/stub_store.sh"
qh_ensure_packages valgrind nginx-light
if [ -z "${QH_BUILD_DIR:-}" ]; then
  QH_BUILD_DIR="$QH_ROOT/build-profile"
  QH_BUILD_TARGETS=quellhaven qh_build "$QH_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQH_BUILD_TESTS=OFF \
    -DQH_SANITIZE=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >&2
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/temp"
out="${QH_PROFILE_OUT:-$(mktemp --suffix=.callgrind)}"

stub_port="$(free_port)"
stub_nginx_conf "$work" "$(stub_store_server "$stub_port" /dev/null)" >"$work/nginx.conf"
nginx -c "$work/nginx.conf" -p "$work" 2>"$work/nginx.stderr" &
pids+=($!)

# One core, so one event loop: every request runs on the same thread, as the count should.
service_port="$(free_port)"
env -i PATH="$PATH" LISTEN_ADDR="127.0.0.1:$service_port" PB_URL="http://127.0.0.1:$stub_port" \
  PB_IDENTITY="service@quellhaven.local" PB_PASSWORD=stub RATE_LIMIT_RPM=0 \
  taskset -c 0 valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.%p" \
  "$QH_BUILD_DIR/quellhaven" 2>"$work/service.log" &
service_pid=$!
pids+=($service_pid)

# post FIRST COUNT: COUNT reports on one keep-alive connection, ids numbered from FIRST; every
# answer must be 202.
post() {
  python3 - "$service_port" "$report_status" "$1" "$2" <<'PY'
import http.client, sys
port, status, first, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
for n in range(first, first + count):
    body = ('{"random_id":"profile-%d","type":"lxc","nsapp":"homeassistant","status":"%s","ct_type":1,'
            '"disk_size":16,"core_count":4,"ram_size":4096,"os_type":"debian","os_version":"12",'
            '"pve_version":"8.2.4","method":"default"}' % (n, status))
    conn.request("POST", "/telemetry", body, {"Content-Type": "application/json"})
    answer = conn.getresponse()
    answer.read()
    if answer.status != 202:
        sys.exit(f"report {n} answered {answer.status}")
PY
}

# The service starts slowly under valgrind.
for _ in $(seq 1 300); do
  curl -s -o /dev/null "http://127.0.0.1:$service_port/healthz" && break
  sleep 0.2
done
post 0 "$warmup"
callgrind_control -z "$service_pid" >/dev/null 2>&1
post "$warmup" "$requests"
callgrind_control -d "$service_pid" >/dev/null 2>&1
dump="$(ls "$work"/callgrind.*.1 2>/dev/null | head -1)"
[ -n "$dump" ] || { echo "ingest_profile: no dump from callgrind" >&2; cat "$work/service.log" >&2; exit 1; }
cp "$dump" "$out"
total="$(awk '/^summary:/ { print $2 }' "$out")"
echo "requests: $requests ($report_status), instructions: $total, per request: $((total / requests))"
echo "profile: $out"

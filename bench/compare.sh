#!/usr/bin/env bash
# The service side by side with nginx on the same machine, in one run. nginx (generated
# configuration in a temporary directory) serves the anchors: "return 204", a static copy of
# a warm /api/dashboard answer, and a stub store with canned sign-in, create, lookup, list and
# update answers, so that the store costs as little as possible. One service runs against
# that stub (a second one with a tiny rate limit for the 429 row); a third runs against the
# development store answering after 1 s, for the concurrency row. wrk loads every row with the
# same threads, connections and duration; the aggregation row comes from Google Benchmark.
# Prints one table and writes it as Markdown to bench/results/latest.md.
#   bench/compare.sh [--quick]    (--quick: 2 s per row, 1,000 connections for concurrency)
set -euo pipefail

threads=2
connections=64
duration=10s
crowd=10000
if [ "${1:-}" = "--quick" ]; then
  duration=2s
  crowd=1000
elif [ -n "${1:-}" ]; then
  echo "usage: bench/compare.sh [--quick]" >&2
  exit 2
fi

export DEVSTORE_DELAY_MS=1000  # the development store below answers after 1 s
QH_BENCH_TARGETS="dashboard_bench"
QH_BENCH_PACKAGES="nginx-light"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
source "$(dirname "${BASH_SOURCE[0]}")/lib/wrk_setup.sh" "$duration" "$connections"
unset DEVSTORE_DELAY_MS

# The concurrency row needs two descriptors per report in flight in the service (client and
# store connection); take all the hard limit allows.
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d)"
trap 'stop_processes; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/stub" "$work/temp"

# --- the stub store's canned answers -------------------------------------------------------
stub_record_id="stubrecord00001"
python3 - "$work/stub" "$stub_record_id" <<'PY'
import datetime, json, sys
out, record_id = sys.argv[1], sys.argv[2]
apps = ["nginx", "redis", "plex", "jellyfin", "homeassistant", "pihole", "docker", "gitea"]
errors = ["curl: (7) Failed to connect: Connection refused", "E: Unable to locate package foo",
          "No space left on device", "exit code 100 from apt-get"]
today = datetime.date.today()
items = []
for i in range(40):  # newest first, as the store sorts them
    status = ["sucess", "sucess", "sucess", "failed", "installing"][i % 5]
    created = f"{today - datetime.timedelta(days=i // 4)} {23 - i % 24:02}:{i % 60:02}:00.000Z"
    record = {"collectionId": "pbc_stub", "collectionName": "_dev_telemetry_data", "id": f"stub{i:011}",
              "random_id": f"stub-{i}", "type": "vm" if i % 3 == 0 else "lxc", "nsapp": apps[i % len(apps)],
              "status": status, "ct_type": i % 2, "disk_size": 8 + i % 24, "core_count": 1 + i % 4,
              "ram_size": 512 * (1 + i % 8), "os_type": ["debian", "ubuntu", "alpine"][i % 3],
              "os_version": "12", "pve_version": "8.2.4" if i % 4 else "7.4-3",
              "method": "advanced" if i % 6 == 0 else "default",
              "error": errors[i % len(errors)] if status == "failed" else "",
              "exit_code": 1 + i % 100 if status == "failed" else 0, "created": created, "updated": created}
    items.append(record)
page = {"page": 1, "perPage": 100, "totalItems": len(items), "totalPages": 1, "items": items}
json.dump(page, open(f"{out}/list.json", "w"), separators=(",", ":"))
PY

anchor_port="$(free_port)"
stub_port="$(free_port)"
created_answer='{"collectionId":"pbc_stub","collectionName":"_dev_telemetry_data","id":"'"$stub_record_id"'","created":"2025-01-01 00:00:00.000Z"}'
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes auto;
user $(id -un) $(id -gn);
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path $work/temp/body;
  proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi;
  uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi;
  default_type application/json;

  server {
    listen 127.0.0.1:$anchor_port;
    location = /anchor { return 204; }
    location = /dashboard.json { root $work/www; }
  }

  server {
    listen 127.0.0.1:$stub_port;
    location = /api/collections/_dev_telemetry_service/auth-with-password {
      return 200 '{"token":"stub-token","record":{"id":"stubservice0001"}}';
    }
    location = /api/collections/_dev_telemetry_data/records {
      if (\$request_method = POST) { return 200 '$created_answer'; }
      if (\$arg_fields = id) { return 200 '{"page":1,"perPage":1,"totalItems":1,"totalPages":1,"items":[{"id":"$stub_record_id"}]}'; }
      alias $work/stub/list.json;
    }
    location ^~ /api/collections/_dev_telemetry_data/records/ { return 200 '$created_answer'; }
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" 2>"$work/nginx.stderr" &
pids+=($!)

# --- the services ---------------------------------------------------------------------------
main_port="$(free_port)"
run_service "$main_port" "$stub_port" RATE_LIMIT_RPM=0 CACHE_TTL_SECONDS=3600
main_pid=$service_pid
limited_port="$(free_port)"
run_service "$limited_port" "$stub_port" RATE_LIMIT_RPM=1 RATE_BURST=1
limited_pid=$service_pid
crowd_port="$(free_port)"
run_service "$crowd_port" "$store_port" RATE_LIMIT_RPM=0
crowd_pid=$service_pid

wait_for "http://127.0.0.1:$main_port/healthz"
wait_for "http://127.0.0.1:$limited_port/healthz"
wait_for "http://127.0.0.1:$crowd_port/healthz"  # signs in at the slow store: about 1 s

main="http://127.0.0.1:$main_port"
anchor="http://127.0.0.1:$anchor_port"
stub="http://127.0.0.1:$stub_port"

fail() {
  echo "compare: $*" >&2
  [ -s "$work/error.log" ] && sed 's/^/nginx: /' "$work/error.log" >&2
  exit 1
}

# The static anchor holds exactly the bytes of a warm dashboard answer.
curl -sf "$main/api/dashboard" -o /dev/null || fail "the service's dashboard does not answer"
curl -sf "$main/api/dashboard" -o "$work/www/dashboard.json"
[ "$(curl -s -o /dev/null -D - "$main/api/dashboard" | tr -d '\r' | awk -F': ' 'tolower($1)=="x-cache"{print $2}')" = HIT ] ||
  fail "the dashboard cache is not warm"
cmp -s <(curl -s "$anchor/dashboard.json") "$work/www/dashboard.json" || fail "nginx serves other dashboard bytes"

# expect STATUS METHOD URL [BODY]: the row measures what it should.
expect() {
  local want="$1" method="$2" url="$3" body="${4:-}" got
  if [ -n "$body" ]; then
    got="$(curl -s -o /dev/null -w '%{http_code}' -X "$method" -H 'Content-Type: application/json' --data "$body" "$url")"
  else
    got="$(curl -s -o /dev/null -w '%{http_code}' -X "$method" "$url")"
  fi
  [ "$got" = "$want" ] || fail "$method $url answered $got, not $want"
}
report='{"random_id":"check-1","type":"lxc","nsapp":"nginx","status":"STATUS","os_type":"debian"}'
expect 405 GET "$main/telemetry"
expect 404 GET "$main/nope"
expect 200 GET "$main/healthz"
expect 202 POST "$main/telemetry" "${report/STATUS/installing}"
expect 202 POST "$main/telemetry" "${report/STATUS/sucess}"
expect 204 GET "$anchor/anchor"
expect 200 POST "$stub/api/collections/_dev_telemetry_data/records" "${report/STATUS/installing}"
expect 202 POST "http://127.0.0.1:$limited_port/telemetry" "${report/STATUS/installing}"
expect 429 POST "http://127.0.0.1:$limited_port/telemetry" "${report/STATUS/installing}"

# --- measuring ------------------------------------------------------------------------------
# to_ms VALUE: wrk's "1.23ms" / "456.00us" / "1.20s" in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /m$/) n *= 60000; else if (v ~ /s$/) n *= 1000
    printf "%.2f", n }'
}

# peak_reset PID / peak_mb PID: the process's resident high-water mark (VmHWM) since the reset.
peak_reset() { echo 5 >"/proc/$1/clear_refs" 2>/dev/null || true; }
peak_mb() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

# load URL [SCRIPT [SCRIPT-ARGS...]]: one wrk run; sets rps, p99 (ms) and off_status (answers
# outside 2xx/3xx).
load() {
  local url="$1" script="${2:-}" out extra=()
  local args=(-t"$threads" -c"$connections" -d"$duration" --latency)
  [ -n "$script" ] && args+=(-s "$script")
  [ $# -gt 2 ] && extra=(-- "${@:3}")
  out="$(wrk "${args[@]}" "$url" "${extra[@]}")"
  rps="$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out")"
  requests="$(awk '/ requests in / { print $1 }' <<<"$out")"
  p99="$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")"
  off_status="$(awk '/Non-2xx or 3xx responses:/ { print $NF }' <<<"$out")"
  off_status="${off_status:-0}"
  local errors
  errors="$(awk '/Socket errors:/' <<<"$out")"
  [ -n "$errors" ] && echo "  wrk $url: $errors" >&2
  return 0
}

# cpu_ticks PID...: user + system clock ticks the processes have used so far.
cpu_ticks() {
  local total=0 p
  for p in "$@"; do total=$((total + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$total"
}
# per_request TICKS: microseconds of CPU per request of the last load.
per_request() { awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v r="$requests" 'BEGIN { printf "%.0f", (r > 0 ? t / hz * 1e6 / r : 0) }'; }

# measured_load PID URL [SCRIPT [ARGS...]]: load; also sets cpu_pid and cpu_nginx, the CPU
# microseconds per request the process PID (none when "-") and nginx spent.
measured_load() {
  local pid="$1" before_pid=0 before_nginx
  shift
  [ "$pid" != - ] && before_pid="$(cpu_ticks "$pid")"
  before_nginx="$(cpu_ticks $(pgrep -x nginx))"
  load "$@"
  cpu_nginx="$(per_request $(($(cpu_ticks $(pgrep -x nginx)) - before_nginx)))"
  cpu_pid="—"
  [ "$pid" != - ] && cpu_pid="$(per_request $(($(cpu_ticks "$pid") - before_pid)))"
  return 0
}

# service_load PID URL [SCRIPT [ARGS...]]: load against a service; also sets rss (MB).
service_load() {
  local pid="$1"
  shift
  peak_reset "$pid"
  measured_load "$pid" "$@"
  rss="$(peak_mb "$pid")"
}

rows=()
notes=()
cpu_rows=()
# row NAME SERVICE_RPS ANCHOR_RPS SERVICE_P99 ANCHOR_P99 RSS GOAL VERDICT
row() {
  local ratio="—"
  [[ "$2" =~ ^[0-9]+$ && "$3" =~ ^[0-9]+$ && "$3" -gt 0 ]] && ratio="$(awk -v s="$2" -v a="$3" 'BEGIN { printf "%.2f", s / a }')"
  rows+=("| $1 | $2 | $3 | $ratio | $4 | $5 | $6 | $7 | $8 |")
  printf '  %-30s %s\n' "$1" "done" >&2
}
# ratio_verdict SERVICE ANCHOR MIN: "met" or "missed".
ratio_verdict() { awk -v s="$1" -v a="$2" -v m="$3" 'BEGIN { print (a > 0 && s / a >= m) ? "met" : "missed" }'; }

# compare NAME GOAL MIN PID SERVICE_URL ANCHOR_URL [SCRIPT [ARGS...]]: the anchor, then the
# service, under the same load; a row whose ratio must reach MIN (no goal when MIN is "-").
# Leaves the service's figures in rps, p99 and off_status, the anchor's in anchor_rps and anchor_p99.
compare() {
  local name="$1" goal="$2" min="$3" pid="$4" url="$5" anchor_url="$6"
  shift 6
  measured_load - "$anchor_url" "$@"
  anchor_rps=$rps anchor_p99=$p99
  local anchor_cpu=$cpu_nginx
  service_load "$pid" "$url" "$@"
  local verdict="—"
  [ "$min" != - ] && verdict="$(ratio_verdict "$rps" "$anchor_rps" "$min")"
  row "$name" "$rps" "$anchor_rps" "$p99" "$anchor_p99" "$rss" "$goal" "$verdict"
  local stub_cpu=""
  [ "$cpu_nginx" != 0 ] && stub_cpu=" (+ $cpu_nginx µs in the stub store)"
  cpu_rows+=("| $name | $cpu_pid$stub_cpu | $anchor_cpu |")
}
# not_all STATUS ROW: notes answers of the last service load outside 2xx/3xx.
not_all() { [ "$off_status" = 0 ] || notes+=("$2: $off_status answers were not $1"); }

echo "==> wrk: $threads threads, $connections connections, $duration per row" >&2
lua="$QH_ROOT/bench/telemetry_wrk.lua"
compare "reject: 405 GET /telemetry" "≥ 0.8×" 0.8 "$main_pid" "$main/telemetry" "$anchor/anchor"
compare "reject: 404 GET /nope" "≥ 0.8×" 0.8 "$main_pid" "$main/nope" "$anchor/anchor"
# The anchor receives the same POST bodies as the service here.
compare "reject: 429 POST over the limit" "≥ 0.8×" 0.8 "$limited_pid" "http://127.0.0.1:$limited_port/telemetry" \
  "$anchor/anchor" "$lua"
compare "health: GET /healthz" "≥ 0.8×" 0.8 "$main_pid" "$main/healthz" "$anchor/anchor"
not_all 200 "health"
compare "dashboard hit ($(wc -c <"$work/www/dashboard.json") bytes)" "≥ 0.7×" 0.7 "$main_pid" "$main/api/dashboard" \
  "$anchor/dashboard.json"
not_all 200 "dashboard hit"

create_url="$stub/api/collections/_dev_telemetry_data/records"
compare "ingest: \"installing\" (one create)" "≥ 0.45×, p99 ≤ anchor + 2 ms" 0.45 "$main_pid" "$main/telemetry" \
  "$create_url" "$lua"
not_all 202 "ingest \"installing\""
if [[ "${rows[-1]}" == *"| met |" ]] && awk -v s="$p99" -v a="$anchor_p99" 'BEGIN { exit !(s > a + 2) }'; then
  rows[-1]="${rows[-1]%met |}missed (p99) |"
fi
compare "ingest: final report (lookup + update)" "—" - "$main_pid" "$main/telemetry" "$create_url" "$lua" sucess
not_all 202 "ingest final report"

# Concurrency: every report waits 1 s for the store, so all are in flight together.
echo "==> concurrency: $crowd connections, one report each, store answering after 1 s" >&2
peak_reset "$crowd_pid"
max_threads=0
(
  while kill -0 "$crowd_pid" 2>/dev/null; do
    awk '/^Threads:/ { print $2 }' "/proc/$crowd_pid/status"
    sleep 0.1
  done
) >"$work/threads" &
sampler=$!
crowd_out="$("$QH_ROOT/bench/crowd.py" "$crowd_port" "$crowd" 60)"
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
max_threads="$(sort -n "$work/threads" | tail -1)"
crowd_rss="$(peak_mb "$crowd_pid")"
accepted="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["answers"].get("202", 0))' "$crowd_out")"
crowd_seconds="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["seconds"])' "$crowd_out")"
cores="$(nproc)"
verdict="$(awk -v a="$accepted" -v n="$crowd" -v r="$crowd_rss" -v t="$max_threads" -v c="$cores" \
  'BEGIN { print (a == n && r <= 150 && t == c) ? "met" : "missed" }')"
row "concurrency: $crowd connections" "$accepted × 202 in ${crowd_seconds} s" "—" "—" "—" "$crowd_rss" \
  "all 202, ≤ 150 MB, threads = cores" "$verdict ($max_threads threads, $cores cores)"
notes+=("concurrency: client saw \`$crowd_out\`; descriptor limit $(ulimit -n) (the service holds two per report in flight: the client's and the store's connection)")

# Aggregation: decode + aggregate + encode of 500 records against one store page round trip.
echo "==> aggregation (Google Benchmark)" >&2
"$QH_ROOT/build-bench/bench/dashboard_bench" --benchmark_format=json \
  --benchmark_filter='BM_AggregateFiveHundredRecords|BM_StoreRoundTripOnePage' >"$work/aggregation.json" 2>/dev/null
read -r aggregate_us round_trip_us < <(python3 - "$work/aggregation.json" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
print(round(runs["BM_AggregateFiveHundredRecords"]["cpu_time"]), round(runs["BM_StoreRoundTripOnePage"]["real_time"]))
PY
)
ratio="$(awk -v s="$aggregate_us" -v a="$round_trip_us" 'BEGIN { printf "%.2f", s / a }')"
rows+=("| aggregation: 500 records (µs CPU vs µs round trip) | $aggregate_us µs | $round_trip_us µs | $ratio | — | — | — | ≤ 0.1× | $(awk -v r="$ratio" 'BEGIN { print (r <= 0.1) ? "met" : "missed" }') |")

# --- the table ------------------------------------------------------------------------------
{
  echo "# Quellhaven against nginx"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; load average (1, 5, 15 min) before the run $load_before, at its end $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "wrk: $threads threads, $connections connections, $duration per row; everything on one machine over loopback."
  echo
  echo "| Row | Service req/s | Anchor req/s | Ratio | Service p99 ms | Anchor p99 ms | Service peak RSS MB | Goal | Result |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  if [ ${#notes[@]} -gt 0 ]; then
    echo
    printf -- '- %s\n' "${notes[@]}"
  fi
  echo
  echo "CPU time per request during the wrk rows (user + system, from /proc; wrk's own not counted):"
  echo
  echo "| Row | Service µs | nginx µs as the anchor |"
  echo "|---|---|---|"
  printf '%s\n' "${cpu_rows[@]}"
} >"$work/table.md"
mkdir -p "$QH_ROOT/bench/results"
cp "$work/table.md" "$QH_ROOT/bench/results/latest.md"
cat "$work/table.md"

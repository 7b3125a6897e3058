#!/usr/bin/env bash
# The service side by side with nginx on the same machine, in one run. nginx (generated
# configuration in a temporary directory) serves the anchors: "return 204", a static copy of
# a warm /api/dashboard answer, and a stub store with canned sign-in, create, lookup, list and
# update answers, so that the store costs as little as possible. One service runs against
# that stub (a second one with a tiny rate limit for the 429 row); a third runs against the
# development store answering after 1 s, for the concurrency row; a fourth, with its cache off,
# against a second development store holding 500 records and answering after 20 ms, for the
# cold-read row; two more, with an allowance no run uses up, limit locally and through a
# redis-server, for the shared-limit row (the local one is its anchor). wrk loads every row with
# the same threads, connections and duration, in three rounds bracketed by anchor runs
# (bench/lib/measure.sh); the aggregation row comes from Google Benchmark, the statistics rows
# from bench/stats_window.sh (100,000 and 1,000,000 records). Prints one table and writes it as Markdown to bench/results/latest.md.
#   bench/compare.sh [--quick]    (--quick: 2 s per wrk run, 1,000 connections for concurrency)
# shellcheck source-path=SCRIPTDIR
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
# shellcheck disable=SC2034  # both are read by lib/wrk_setup.sh
QH_BENCH_TARGETS="dashboard_bench" QH_BENCH_PACKAGES="nginx-light redis-server"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
# The build's progress goes to standard error, so standard output holds only the table.
source "$(dirname "${BASH_SOURCE[0]}")/lib/wrk_setup.sh" "$duration" "$connections" >&2
unset DEVSTORE_DELAY_MS

# The concurrency row needs two descriptors per report in flight in the service (client and
# store connection); take all the hard limit allows.
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d)"
trap 'stop_processes; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/stub" "$work/temp"

# --- the stub store's canned answers -------------------------------------------------------
source "$QH_ROOT/bench/lib/stub_store.sh"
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
anchor_server="$(cat <<EOF
  server {
    listen 127.0.0.1:$anchor_port;
    location = /anchor { return 204; }
    location = /accepted { return 202 'accepted'; }
    location = /dashboard.json { root $work/www; }
  }
EOF
)"
stub_nginx_conf "$work" "$anchor_server" "$(stub_store_server "$stub_port" "$work/stub/list.json")" >"$work/nginx.conf"
nginx -c "$work/nginx.conf" -p "$work" 2>"$work/nginx.stderr" &
nginx_pid=$!
pids+=("$nginx_pid")

# --- the services ---------------------------------------------------------------------------
main_port="$(free_port)"
run_service "$main_port" "$stub_port" RATE_LIMIT_RPM=0 CACHE_TTL_SECONDS=3600
main_pid=$service_pid
limited_port="$(free_port)"
run_service "$limited_port" "$stub_port" RATE_LIMIT_RPM=1 RATE_BURST=1
limited_pid=$service_pid
# The same service counting its own requests (METRICS_SERVICE), measured against the main one.
metered_port="$(free_port)"
run_service "$metered_port" "$stub_port" RATE_LIMIT_RPM=0 CACHE_TTL_SECONDS=3600 METRICS_SERVICE=true
metered_pid=$service_pid
# The spool row: reports answered once queued on disk (a folder on the machine's disk, not
# memory), delivered to the stub store in the background.
spool_port="$(free_port)"
run_service "$spool_port" "$stub_port" RATE_LIMIT_RPM=0 SPOOL_DIR="$work/spool"
spool_pid=$service_pid
crowd_port="$(free_port)"
# Every crowd client comes from loopback, which here stands for a proxy carrying many clients:
# without that one address would hold only its share of the connection cap.
run_service "$crowd_port" "$store_port" RATE_LIMIT_RPM=0 TRUSTED_PROXIES_CIDR=127.0.0.1/32
crowd_pid=$service_pid

# The shared-limit row: the same service with its limit kept locally and in Redis, an allowance
# no run uses up, so that every report is counted and allowed.
redis_port="$(free_port)"
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no >"$work/redis.log" 2>&1 &
pids+=($!)
huge_limit=(RATE_LIMIT_RPM=1000000000 RATE_BURST=1000000000)
local_limit_port="$(free_port)"
run_service "$local_limit_port" "$stub_port" "${huge_limit[@]}"
local_limit_pid=$service_pid
shared_limit_port="$(free_port)"
for _ in $(seq 1 50); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.1; done
run_service "$shared_limit_port" "$stub_port" "${huge_limit[@]}" RATE_LIMIT_REDIS=true \
  REDIS_URL="redis://127.0.0.1:$redis_port"
shared_limit_pid=$service_pid

# The cold-read row: its own store, seeded (through its service) before it is slowed down, and a
# service without a response cache, so that every dashboard request reads the store's pages.
cold_records=500
cold_store_port="$(free_port)"
DEVSTORE_LISTEN="127.0.0.1:$cold_store_port" DEVSTORE_PASSWORD="$password" \
  "$QH_ROOT/build-bench/devstore" 2>"$work/cold_store.log" &
pids+=($!)
cold_port="$(free_port)"
run_service "$cold_port" "$cold_store_port" RATE_LIMIT_RPM=0 ENABLE_CACHE=false
cold_pid=$service_pid

wait_for "http://127.0.0.1:$main_port/healthz"
wait_for "http://127.0.0.1:$limited_port/healthz"
wait_for "http://127.0.0.1:$metered_port/healthz"
wait_for "http://127.0.0.1:$cold_port/healthz"
wait_for "http://127.0.0.1:$local_limit_port/healthz"
wait_for "http://127.0.0.1:$shared_limit_port/healthz"
wait_for "http://127.0.0.1:$spool_port/healthz"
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
# nginx's CPU is its master's and its workers' (not any other nginx on the machine).
mapfile -t nginx_pids < <(echo "$nginx_pid"; pgrep -P "$nginx_pid")
[ ${#nginx_pids[@]} -gt 1 ] || fail "no nginx workers under $nginx_pid"

echo "==> seeding the cold-read store: $cold_records installations" >&2
seeded="$("$QH_ROOT/bench/cold_read.py" seed "$cold_port" "$cold_records")"
[ "$seeded" -ge "$cold_records" ] || fail "the cold-read store took only $seeded reports"
curl -sf -X POST -H 'Content-Type: application/json' --data '{"delay_ms":20}' \
  "http://127.0.0.1:$cold_store_port/_devstore/faults" -o /dev/null || fail "the cold-read store refused its delay"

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
expect 404 GET "http://127.0.0.1:$metered_port/nope"
curl -s "http://127.0.0.1:$metered_port/metrics" | grep -q '^quellhaven_http_requests_total{' ||
  fail "the metered service shows no request counts on /metrics"
expect 200 GET "$main/healthz"
expect 202 POST "$main/telemetry" "${report/STATUS/installing}"
expect 202 POST "$main/telemetry" "${report/STATUS/sucess}"
expect 204 GET "$anchor/anchor"
expect 202 POST "$anchor/accepted" "${report/STATUS/installing}"
expect 202 POST "http://127.0.0.1:$spool_port/telemetry" "${report/STATUS/installing}"
expect 200 POST "$stub/api/collections/_dev_telemetry_data/records" "${report/STATUS/installing}"
expect 202 POST "http://127.0.0.1:$limited_port/telemetry" "${report/STATUS/installing}"
expect 429 POST "http://127.0.0.1:$limited_port/telemetry" "${report/STATUS/installing}"
expect 202 POST "http://127.0.0.1:$shared_limit_port/telemetry" "${report/STATUS/installing}"
[ "$(redis-cli -p "$redis_port" --scan --pattern 'quellhaven:rate:*' | wc -l)" = 1 ] ||
  fail "the shared-limit service keeps no window in Redis"

# --- measuring ------------------------------------------------------------------------------
source "$QH_ROOT/bench/lib/measure.sh"

rows=()
notes=()
# row NAME SERVICE_RPS ANCHOR_RPS RATIO SERVICE_P99 ANCHOR_P99 SERVICE_CPU ANCHOR_CPU RSS GOAL RESULT
row() {
  rows+=("| $(printf '%s | ' "$@")")
  rows[-1]="${rows[-1]% }"
  printf '  %-40s %s\n' "$1" "done" >&2
}
# at_least VALUE MIN / at_most VALUE MAX: exit status 0 when the bound holds.
at_least() { awk -v v="$1" -v m="$2" 'BEGIN { exit !(v >= m) }'; }
at_most() { awk -v v="$1" -v m="$2" 'BEGIN { exit !(v <= m) }'; }
# judged FAILED...: "met" when no check failed, else "missed (the failed checks)".
judged() {
  if [ $# -eq 0 ]; then echo met; else local IFS=','; echo "missed ($*)" | sed 's/,/, /g'; fi
}

# compare NAME GOAL MIN CPU_MAX P99_SLACK PID SERVICE_URL ANCHOR_URL [SCRIPT [ARGS...]]: the
# bracketed comparison (bench/lib/measure.sh) as one row. Goals: the ratio at least MIN, the
# service's CPU per request at most CPU_MAX times the anchor's, its p99 at most the anchor's +
# P99_SLACK ms ("-": no such goal; no goal at all when GOAL is "—").
compare() {
  local name="$1" goal="$2" min="$3" cpu_max="$4" p99_slack="$5" pid="$6" url="$7" anchor_url="$8"
  shift 8
  bracket "$pid" "$url" "$anchor_url" "$@"
  local failed=() verdict="—" service_cpu="$cpu_service"
  [ "$min" != - ] && ! at_least "$ratio" "$min" && failed+=(ratio)
  [ "$cpu_max" != - ] && ! at_most "$cpu_service" "$(awk -v a="$cpu_anchor" -v m="$cpu_max" 'BEGIN { print a * m }')" &&
    failed+=(CPU)
  [ "$p99_slack" != - ] && ! at_most "$p99" "$(awk -v a="$anchor_p99" -v m="$p99_slack" 'BEGIN { print a + m }')" &&
    failed+=(p99)
  [ "$goal" != — ] && verdict="$(judged "${failed[@]}")"
  # Against the stub store, nginx also answers the service's own store requests.
  [ "$cpu_stub" != 0 ] && service_cpu="$cpu_service (+ $cpu_stub in the ${stub_name:-stub store})"
  row "$name" "$rps" "$anchor_rps" "$ratio ($ratios)" "$p99" "$anchor_p99" "$service_cpu" "$cpu_anchor" "$rss" \
    "$goal" "$verdict"
}
# not_all STATUS ROW: notes answers of the last row's service runs outside 2xx/3xx.
not_all() { [ "$off_status" = 0 ] || notes+=("$2: $off_status answers were not $1"); }

echo "==> wrk: $threads threads, $connections connections, $duration per run, 3 rounds a row" >&2
lua="$QH_ROOT/bench/telemetry_wrk.lua"
trivial_goal="≥ 0.85×, CPU per request ≤ 1.3× nginx's"
compare "reject: 405 GET /telemetry" "$trivial_goal" 0.85 1.3 - "$main_pid" "$main/telemetry" "$anchor/anchor"
compare "reject: 404 GET /nope" "$trivial_goal" 0.85 1.3 - "$main_pid" "$main/nope" "$anchor/anchor"
# The anchor receives the same POST bodies as the service here.
compare "reject: 429 POST over the limit" "$trivial_goal" 0.85 1.3 - "$limited_pid" \
  "http://127.0.0.1:$limited_port/telemetry" "$anchor/anchor" "$lua"
compare "health: GET /healthz" "$trivial_goal" 0.85 1.3 - "$main_pid" "$main/healthz" "$anchor/anchor"
not_all 200 "health"
compare "dashboard hit ($(wc -c <"$work/www/dashboard.json") bytes)" "≥ 0.95×" 0.95 - - "$main_pid" \
  "$main/api/dashboard" "$anchor/dashboard.json"
not_all 200 "dashboard hit"

# The service's own metrics cost at most 3% on a frame row: the anchor is the same service
# without them.
metered="http://127.0.0.1:$metered_port"
for frame_row in "405 GET /telemetry:/telemetry" "404 GET /nope:/nope" "GET /healthz:/healthz"; do
  anchor_pid=$main_pid compare "metrics on: ${frame_row%%:*} (anchor: metrics off)" "≥ 0.97× metrics off" 0.97 - - \
    "$metered_pid" "$metered${frame_row#*:}" "$main${frame_row#*:}"
done
create_url="$stub/api/collections/_dev_telemetry_data/records"
compare "ingest: \"installing\" (one create)" "≥ 0.45×, p99 ≤ anchor's + 2 ms" 0.45 - 2 "$main_pid" \
  "$main/telemetry" "$create_url" "$lua"
not_all 202 "ingest \"installing\""
# With the spool on the answer waits for the disk, not the store: the anchor is nginx answering
# 202 itself.
compare "ingest: \"installing\", spool on (202 once flushed to disk)" "≥ 0.80×, p99 ≤ anchor's + 2 ms" 0.80 - 2 \
  "$spool_pid" "http://127.0.0.1:$spool_port/telemetry" "$anchor/accepted" "$lua"
not_all 202 "ingest, spool on"
# The anchor here is the same service limiting locally; Redis's own CPU is not counted.
anchor_pid=$local_limit_pid compare "ingest: \"installing\", limit shared in Redis (anchor: local limit)" \
  "≥ 0.90× the local limit" 0.90 - - "$shared_limit_pid" "http://127.0.0.1:$shared_limit_port/telemetry" \
  "http://127.0.0.1:$local_limit_port/telemetry" "$lua"
not_all 202 "ingest, shared limit"
compare "ingest: final report (one update)" "≥ 0.30×" 0.30 - - "$main_pid" "$main/telemetry" "$create_url" \
  "$lua" sucess
not_all 202 "ingest final report"
# The same reports against the development store, which answers and costs as PocketBase does:
# one run, the service's CPU and the store's side by side (no anchor: nginx has no store).
echo "==> final reports against the development store" >&2
set_store_delay() {
  curl -sf -X POST -H 'Content-Type: application/json' --data "{\"delay_ms\":$1}" \
    "http://127.0.0.1:$store_port/_devstore/faults" -o /dev/null || fail "the development store refused its delay"
}
set_store_delay 0  # it waits 1 s only for the concurrency row below
# The final reports of installations stored before: one update each. Every id a final run sends
# was stored by the "installing" run first (wrk numbers each thread's reports from 1 every run).
wrk -t"$threads" -c"$connections" -d"$((2 * ${duration%s}))s" -s "$lua" "http://127.0.0.1:$crowd_port/telemetry" \
  -- installing stored >/dev/null || fail "the development store's installing run failed"
# The store's CPU counts as the stub's: it is idle while nginx answers the anchor runs, and nginx
# is idle while the service runs.
stub_pids=("${nginx_pids[@]}")
nginx_pids+=("$store_pid")
stub_name="development store" compare \
  "ingest: final report of a stored installation, development store (one update)" "≥ 0.40×" 0.40 - - \
  "$crowd_pid" "http://127.0.0.1:$crowd_port/telemetry" "$create_url" "$lua" sucess stored
nginx_pids=("${stub_pids[@]}")
not_all 202 "ingest final report of a stored installation"
store_before="$(cpu_ticks "$store_pid")"
ticked_load "$crowd_pid" "http://127.0.0.1:$crowd_port/telemetry" "$lua" sucess
set_store_delay 1000
row "ingest: final report, nothing stored, development store (update 404, lookup, create)" "$rps" "—" "—" "$p99" "—" \
  "$(per_request "$ticks_pid" "$requests") (+ $(per_request $(($(cpu_ticks "$store_pid") - store_before)) "$requests") in the store)" \
  "—" "$(peak_mb "$crowd_pid")" "—" "—"
[ "$off_status" = 0 ] || notes+=("ingest final report on the development store: $off_status answers were not 202")

# Cold read: sequential dashboard requests, each reading every page of the window from a store
# that answers after 20 ms.
cold_requests=20
echo "==> cold read: $cold_requests dashboard requests one after another, $cold_records records, store answering after 20 ms" >&2
cold_before="$(cpu_ns "$cold_pid")"
peak_reset "$cold_pid"
cold_out="$("$QH_ROOT/bench/cold_read.py" time "$cold_port" "$cold_requests")"
cold_cpu="$(awk -v n=$(($(cpu_ns "$cold_pid") - cold_before)) -v r=$((cold_requests + 1)) 'BEGIN { printf "%.0f", n / 1000 / r }')"
read -r cold_median cold_max cold_misses cold_ok cold_total < <(python3 -c '
import json, sys
r = json.loads(sys.argv[1])
print(r["median_ms"], r["max_ms"], r["x_cache"].get("MISS", 0), r["statuses"].get("200", 0), r["total_installs"])' "$cold_out")
if [ "$cold_misses" != "$cold_requests" ] || [ "$cold_ok" != "$cold_requests" ]; then
  fail "cold read: not every answer was a 200 MISS: $cold_out"
fi
[ "$cold_total" = "$cold_records" ] || fail "cold read: the dashboard counts $cold_total installs, not $cold_records"
cold_failed=()
at_most "$cold_median" 60 || cold_failed+=(wall)
row "cold read: dashboard MISS, $cold_records records, store +20 ms" \
  "median $cold_median ms, max $cold_max ms wall ($cold_requests requests)" "—" "—" "—" "—" "$cold_cpu" "—" \
  "$(peak_mb "$cold_pid")" "≤ 60 ms wall" "$(judged "${cold_failed[@]}")"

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
crowd_failed=()
[ "$accepted" = "$crowd" ] || crowd_failed+=(answers)
at_most "$crowd_rss" 120 || crowd_failed+=(memory)
[ "$max_threads" = "$cores" ] || crowd_failed+=(threads)
row "concurrency: $crowd connections" "$accepted × 202 in ${crowd_seconds} s" "—" "—" "—" "—" "—" "—" "$crowd_rss" \
  "all 202, ≤ 120 MB, threads = cores" "$(judged "${crowd_failed[@]}") ($max_threads threads, $cores cores)"
notes+=("concurrency: client saw \`$crowd_out\`; descriptor limit $(ulimit -n) (the service holds two per report in flight: the client's and the store's connection)")
notes+=("cold read: client saw \`$cold_out\` after one warm-up request; service CPU per request over all $((cold_requests + 1)), from schedstat")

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
aggregation_failed=()
at_most "$ratio" 0.1 || aggregation_failed+=(ratio)
row "aggregation: 500 records (µs CPU vs µs round trip)" "$aggregate_us µs" "$round_trip_us µs" "$ratio" "—" "—" \
  "—" "—" "—" "≤ 0.1×" "$(judged "${aggregation_failed[@]}")"

# Statistics over large windows: 100,000 and 1,000,000 records aggregated as their pages arrive
# (bench/stats_window.sh: its own store and service, the cache off). Goals: the dashboard within
# 1 s at 100,000 and 10 s at 1,000,000, /metrics within its 5 s; under 32 MB above idle; the
# store stepping over the window about twice (its one count and its records, plus the few
# single-record queries).
for stats_records in 100000 1000000; do
  echo "==> statistics over a window of $stats_records records" >&2
  stats_out="$(QH_BUILD_DIR="$QH_ROOT/build-bench" "$QH_ROOT/bench/stats_window.sh" "$stats_records")" ||
    fail "bench/stats_window.sh failed: $stats_out"
  for path in /api/dashboard /metrics; do
    read -r stats_ms stats_above stats_peak < <(awk -F'|' -v p="| $path" 'index($0, p) == 1 {
      gsub(/ ms| MB| /, "", $4); gsub(/ MB| /, "", $5); gsub(/ MB| /, "", $6); print $4, $5, $6 }' <<<"$stats_out")
    stats_failed=()
    at_most "$stats_above" 32 || stats_failed+=(memory)
    limit_ms=$((stats_records <= 100000 ? 1000 : 10000)) && [ "$path" = /metrics ] && limit_ms=5000
    at_most "$stats_ms" "$limit_ms" || stats_failed+=(time)
    grep -q "^FAILED: $path" <<<"$stats_out" && stats_failed+=(answer)
    read -r stats_service_cpu stats_store_cpu stats_rows < <(awk -F'|' -v p="| $path" 'index($0, p) == 1 {
      gsub(/ ms| /, "", $7); gsub(/ ms| /, "", $8); gsub(/ /, "", $9); print $7, $8, $9 }' <<<"$stats_out")
    rows_ratio="$(awk -v r="$stats_rows" -v n="$stats_records" 'BEGIN { printf "%.2f", r / n }')"
    at_most "$rows_ratio" 2.00 || stats_failed+=(store rows)
    row "statistics: $path over $stats_records records (cold)" "$stats_ms ms" "—" "—" "—" "—" \
      "$stats_service_cpu ms (+ $stats_store_cpu ms in the store; $stats_rows store rows, ${rows_ratio}× the window)" "—" \
      "$stats_peak ($stats_above above idle)" \
      "< 32 MB above idle, within $((limit_ms / 1000)) s, store rows ≤ 2× the window" "$(judged "${stats_failed[@]}")"
  done
  notes+=("statistics: $(head -1 <<<"$stats_out")")
  while IFS= read -r failed_read; do notes+=("statistics: $failed_read"); done < <(grep '^FAILED: ' <<<"$stats_out" | cut -c1-300)
done

# --- the table ------------------------------------------------------------------------------
{
  echo "# Quellhaven against nginx"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; load average (1, 5, 15 min) before the run $load_before, at its end $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "wrk: $threads threads, $connections connections, $duration per run; everything on one machine over loopback."
  echo
  echo "| Row | Service req/s | Anchor req/s | Ratio (rounds) | Service p99 ms | Anchor p99 ms | Service CPU µs/req | Anchor CPU µs/req | Service peak RSS MB | Goal | Result |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "Each wrk row runs anchor, service, anchor, service, anchor, service, anchor: three rounds, each"
  echo "service run between two anchor runs. A round's ratio is the service's req/s over the mean of"
  echo "those two; the row's ratio is the median round's (the three rounds' range in brackets), and"
  echo "req/s, p99 and CPU are that round's figures (the anchor's: the mean of its two runs). CPU per"
  echo "request is user + system time from /proc (wrk's own not counted); on the ingest rows nginx"
  echo "also serves as the stub store, and its share is shown in brackets. Peak RSS is the highest"
  echo "over the row's three service runs. The cold-read row is judged on its median wall time."
  if [ ${#notes[@]} -gt 0 ]; then
    echo
    printf -- '- %s\n' "${notes[@]}"
  fi
  # Written by runs this script does not make (each takes minutes): the spool's fault run
  # (bench/spool_fault.sh) and a year of day tallies (bench/stats_days.sh > stats_days.md).
  # Their latest results follow the table, their headings one level down.
  for separate in spool_fault.md spool_fault_batch.md stats_days.md spool_rates.md; do
    [ -f "$QH_ROOT/bench/results/$separate" ] || continue
    echo
    sed 's/^#/##/' "$QH_ROOT/bench/results/$separate"
  done
} >"$work/table.md"
mkdir -p "$QH_ROOT/bench/results"
cp "$work/table.md" "$QH_ROOT/bench/results/latest.md"
cat "$work/table.md"

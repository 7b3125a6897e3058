#!/usr/bin/env bash
# The service side by side with its anchors on the same machine, in one run. nginx (generated
# configuration in a temporary directory) serves the frame anchors: "return 204", a static copy
# of a warm /api/dashboard answer, and a stub store with canned sign-in, create, lookup, list and
# update answers, so that the store costs as little as possible. One service runs against that
# stub (a second one with a tiny rate limit for the 429 row; more for the metrics, spool and
# shared-limit rows). The store-bound rows run on the real PocketBase (the pinned version of
# scripts/lib/setup.sh): a service writes into it, and the anchor is what an operator could do
# without us, the same wrk clients posting (and PATCHing) straight into PocketBase, into a copy
# of the telemetry collection whose create and update rules are public. The concurrency row's
# service reaches PocketBase through bench/lib/store_proxy.py holding every request 1 s; the
# cold-read row's, with its cache off, a second PocketBase holding 500 records, through the
# proxy holding every request 20 ms. wrk loads every row with the same threads, connections and
# duration, in three rounds bracketed by anchor runs (bench/lib/measure.sh); the aggregation row
# comes from Google Benchmark, the statistics rows from bench/stats_window.sh (100,000 and
# 1,000,000 records). Prints one table and writes it as Markdown to bench/results/latest.md,
# with the goal rows of the separate runs (bench/results/*.md) in a table of their own at the top.
#   taskset -c "$(bench/lib/quiet_cores.sh)" bench/compare.sh [--quick]
#     (--quick: 2 s per wrk run, 1,000 connections for concurrency; the taskset keeps
#     everything, PocketBase and wrk too, on the two quietest cores)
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

# shellcheck disable=SC2034  # read by lib/wrk_setup.sh; the batch API only speeds up seeding
QH_BENCH_TARGETS="dashboard_bench" QH_BENCH_PACKAGES="nginx-light redis-server" QH_STORE_SETUP=--batch
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
cores_used="$(taskset -pc $$ | sed 's/.*: //')"
# The build's progress goes to standard error, so standard output holds only the table.
source "$(dirname "${BASH_SOURCE[0]}")/lib/wrk_setup.sh" "$duration" "$connections" >&2
pocketbase="PocketBase $("$POCKETBASE_BIN" --version | awk '{ print $NF }')"

# The concurrency row needs two descriptors per report in flight in the service (client and
# store connection); take all the hard limit allows.
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d)"
trap 'stop_processes; [ -n "${QH_BENCH_LOGS:-}" ] && cp "$work"/*.log "$QH_BENCH_LOGS/" 2>/dev/null; rm -rf "$work"' EXIT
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
# The store-bound rows' service, writing straight into PocketBase.
pb_port="$(free_port)"
run_service "$pb_port" "$store_port" RATE_LIMIT_RPM=0
pb_pid=$service_pid
# The concurrency row: PocketBase behind a proxy that holds every request 1 s, so that all the
# reports are in flight together.
crowd_store_port="$(free_port)"
python3 "$QH_ROOT/bench/lib/store_proxy.py" "$crowd_store_port" "$store_port" --delay-ms 1000 2>"$work/crowd_proxy.log" &
pids+=($!)
crowd_port="$(free_port)"
# Every crowd client comes from loopback, which here stands for a proxy carrying many clients:
# without that one address would hold only its share of the connection cap. PocketBase takes the
# 10,000 creates that reach it together at its own pace (about 2,000 a second on two cores):
# store requests may take 30 s here, not 4, so that the row counts what the service holds, not
# what PocketBase finishes within the default time-out.
sleep 0.5
run_service "$crowd_port" "$crowd_store_port" RATE_LIMIT_RPM=0 TRUSTED_PROXIES_CIDR=127.0.0.1/32 UPSTREAM_TIMEOUT_MS=30000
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

# The cold-read row: a second PocketBase, seeded (through its service) before the proxy in front
# of it holds every request 20 ms, and a service without a response cache, so that every
# dashboard request reads the store's pages.
cold_records=500
cold_pb_port="$(free_port)"
cold_store_failed() { echo "compare: the cold-read PocketBase did not start" >&2; cat "$work/cold_store.log" >&2; exit 1; }
qh_pocketbase_start "127.0.0.1:$cold_pb_port" "$work/pb-cold" 2>>"$work/cold_store.log" || cold_store_failed
pids+=($QH_PB_PID)
PB_IDENTITY="service@quellhaven.local" PB_PASSWORD="$password" \
  qh_pocketbase_setup "http://127.0.0.1:$cold_pb_port" >>"$work/cold_store.log" 2>&1 || cold_store_failed
cold_store_port="$(free_port)"
python3 "$QH_ROOT/bench/lib/store_proxy.py" "$cold_store_port" "$cold_pb_port" 2>"$work/cold_proxy.log" &
pids+=($!)
sleep 0.5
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
wait_for "http://127.0.0.1:$pb_port/healthz"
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
curl -sf -X POST "http://127.0.0.1:$cold_store_port/_proxy/delay?ms=20" -o /dev/null ||
  fail "the cold-read store's proxy refused its delay"

# The anchor's collection: the telemetry collection's copy with public create and update rules;
# and the records its PATCH runs update (bench/telemetry_wrk.lua's PATCH mode), as many per wrk
# thread as the service's final runs go round.
pb="http://127.0.0.1:$store_port"
public=_bench_public_telemetry
final_ids=5000
python3 "$QH_ROOT/bench/lib/pb_bench.py" public-copy "$pb" "$public" || fail "cannot make the public collection"
python3 "$QH_ROOT/bench/lib/pb_bench.py" patch-targets "$pb" "$public" "$threads" "$final_ids" ||
  fail "cannot write the PATCH targets"
public_url="$pb/api/collections/$public/records"
data_url="$pb/api/collections/_dev_telemetry_data/records"
# The service account's token, for the creates straight into the service's own collection.
service_token="$(curl -sf "$pb/api/collections/_dev_telemetry_service/auth-with-password" -H 'Content-Type: application/json' \
  -d "{\"identity\":\"service@quellhaven.local\",\"password\":\"$password\"}" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')" || fail "the service account cannot sign in"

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
expect 202 POST "http://127.0.0.1:$pb_port/telemetry" "${report/STATUS/installing}"
expect 202 POST "http://127.0.0.1:$pb_port/telemetry" "${report/STATUS/sucess}"
expect 200 POST "$public_url" "${report/STATUS/installing}"
expect 200 PATCH "$public_url/p00000000000001" "${report/STATUS/sucess}"
[ "$(python3 "$QH_ROOT/bench/lib/pb_bench.py" count "$pb" _dev_telemetry_data "random_id='check-1' && status='sucess'")" = 1 ] ||
  fail "the PocketBase service did not store its check report"
expect 202 POST "http://127.0.0.1:$limited_port/telemetry" "${report/STATUS/installing}"
expect 429 POST "http://127.0.0.1:$limited_port/telemetry" "${report/STATUS/installing}"
expect 202 POST "http://127.0.0.1:$shared_limit_port/telemetry" "${report/STATUS/installing}"
[ "$(redis-cli -p "$redis_port" --scan --pattern 'quellhaven:rate:*' | wc -l)" = 1 ] ||
  fail "the shared-limit service keeps no window in Redis"

# --- measuring ------------------------------------------------------------------------------
source "$QH_ROOT/bench/lib/measure.sh"

rows=()
goals=()
notes=()
# row NAME STORE SERVICE_RPS ANCHOR_RPS RATIO SERVICE_P99 ANCHOR_P99 SERVICE_CPU ANCHOR_CPU RSS GOAL RESULT
row() {
  rows+=("| $(printf '%s | ' "$@")")
  rows[-1]="${rows[-1]% }"
  printf '  %-40s %s\n' "$1" "done" >&2
}
# goal_row NAME GOAL MEASURED RESULT: a row of the goal table at the top (store: PocketBase).
goal_row() { goals+=("| $1 | $2 | $3 | $pocketbase | $4 |"); }
# at_least VALUE MIN / at_most VALUE MAX: exit status 0 when the bound holds.
at_least() { awk -v v="$1" -v m="$2" 'BEGIN { exit !(v >= m) }'; }
at_most() { awk -v v="$1" -v m="$2" 'BEGIN { exit !(v <= m) }'; }
# judged FAILED...: "met" when no check failed, else "missed (the failed checks)".
judged() {
  if [ $# -eq 0 ]; then echo met; else local IFS=','; echo "missed ($*)" | sed 's/,/, /g'; fi
}

# compare NAME STORE GOAL MIN CPU_MAX P99_SLACK PID SERVICE_URL ANCHOR_URL [SCRIPT [ARGS...]]: the
# bracketed comparison (bench/lib/measure.sh) as one row. Goals: the ratio at least MIN, the
# service's CPU per request at most CPU_MAX times the anchor's, its p99 at most the anchor's +
# P99_SLACK ms ("-": no such goal; no goal at all when GOAL is "—"). STORE names what answers
# the service's store requests ("—": none).
compare() {
  local name="$1" store="$2" goal="$3" min="$4" cpu_max="$5" p99_slack="$6" pid="$7" url="$8" anchor_url="$9"
  shift 9
  bracket "$pid" "$url" "$anchor_url" "$@"
  local failed=() service_cpu="$cpu_service"
  verdict="—"
  [ "$min" != - ] && ! at_least "$ratio" "$min" && failed+=(ratio)
  [ "$cpu_max" != - ] && ! at_most "$cpu_service" "$(awk -v a="$cpu_anchor" -v m="$cpu_max" 'BEGIN { print a * m }')" &&
    failed+=(CPU)
  [ "$p99_slack" != - ] && ! at_most "$p99" "$(awk -v a="$anchor_p99" -v m="$p99_slack" 'BEGIN { print a + m }')" &&
    failed+=(p99)
  [ "$goal" != — ] && verdict="$(judged "${failed[@]}")"
  # On the store-bound rows the anchor's processes (nginx, or PocketBase) also answer the
  # service's own store requests.
  [ "$cpu_stub" != 0 ] && service_cpu="$cpu_service (+ $cpu_stub in ${stub_name:-the stub store})"
  row "$name" "$store" "$rps" "$anchor_rps" "$ratio ($ratios)" "$p99" "$anchor_p99" "$service_cpu" "$cpu_anchor" "$rss" \
    "$goal" "$verdict"
}
# not_all STATUS ROW: notes answers of the last row's service runs outside 2xx/3xx.
not_all() { [ "$off_status" = 0 ] || notes+=("$2: $off_status answers were not $1"); }

echo "==> wrk: $threads threads, $connections connections, $duration per run, 3 rounds a row" >&2
lua="$QH_ROOT/bench/telemetry_wrk.lua"
stub_store="nginx stub"
trivial_goal="≥ 0.85×, CPU per request ≤ 1.3× nginx's"
compare "reject: 405 GET /telemetry" — "$trivial_goal" 0.85 1.3 - "$main_pid" "$main/telemetry" "$anchor/anchor"
compare "reject: 404 GET /nope" — "$trivial_goal" 0.85 1.3 - "$main_pid" "$main/nope" "$anchor/anchor"
# The anchor receives the same POST bodies as the service here.
compare "reject: 429 POST over the limit" — "$trivial_goal" 0.85 1.3 - "$limited_pid" \
  "http://127.0.0.1:$limited_port/telemetry" "$anchor/anchor" "$lua"
compare "health: GET /healthz" — "$trivial_goal" 0.85 1.3 - "$main_pid" "$main/healthz" "$anchor/anchor"
not_all 200 "health"
compare "dashboard hit ($(wc -c <"$work/www/dashboard.json") bytes)" "$stub_store" "≥ 0.95×" 0.95 - - "$main_pid" \
  "$main/api/dashboard" "$anchor/dashboard.json"
not_all 200 "dashboard hit"

# The service's own metrics cost at most 3% on a frame row: the anchor is the same service
# without them.
metered="http://127.0.0.1:$metered_port"
for frame_row in "405 GET /telemetry:/telemetry" "404 GET /nope:/nope" "GET /healthz:/healthz"; do
  anchor_pid=$main_pid compare "metrics on: ${frame_row%%:*} (anchor: metrics off)" — "≥ 0.97× metrics off" 0.97 - - \
    "$metered_pid" "$metered${frame_row#*:}" "$main${frame_row#*:}"
done
# The frame of a report against a store that costs next to nothing: nginx's canned create.
create_url="$stub/api/collections/_dev_telemetry_data/records"
compare "ingest frame: \"installing\" (one create)" "$stub_store" "≥ 0.45×, p99 ≤ anchor's + 2 ms" 0.45 - 2 "$main_pid" \
  "$main/telemetry" "$create_url" "$lua"
not_all 202 "ingest frame \"installing\""
# With the spool on the answer waits for the disk, not the store: the anchor is nginx answering
# 202 itself.
compare "ingest frame: \"installing\", spool on (202 once flushed to disk)" "$stub_store" "≥ 0.80×, p99 ≤ anchor's + 2 ms" \
  0.80 - 2 "$spool_pid" "http://127.0.0.1:$spool_port/telemetry" "$anchor/accepted" "$lua"
not_all 202 "ingest frame, spool on"
# The anchor here is the same service limiting locally; Redis's own CPU is not counted.
anchor_pid=$local_limit_pid compare "ingest frame: \"installing\", limit shared in Redis (anchor: local limit)" \
  "$stub_store" "≥ 0.90× the local limit" 0.90 - - "$shared_limit_pid" "http://127.0.0.1:$shared_limit_port/telemetry" \
  "http://127.0.0.1:$local_limit_port/telemetry" "$lua"
not_all 202 "ingest frame, shared limit"
compare "ingest frame: final report (one update)" "$stub_store" "≥ 0.30×" 0.30 - - "$main_pid" "$main/telemetry" \
  "$create_url" "$lua" sucess
not_all 202 "ingest frame final report"

# --- the store-bound rows: PocketBase ---------------------------------------------------------
# The anchor's processes are PocketBase's now: its CPU in the anchor runs is the anchor's, in the
# service runs the service's store requests'.
echo "==> ingest into $pocketbase" >&2
frame_pids=("${nginx_pids[@]}")
nginx_pids=("$store_pid")
stub_name="PocketBase"
compare "ingest: \"installing\" stored (anchor: creates straight into PocketBase, public create rule)" "$pocketbase" \
  "≥ 0.90×" 0.90 - - "$pb_pid" "http://127.0.0.1:$pb_port/telemetry" "$public_url" "$lua"
not_all 202 "ingest \"installing\" into PocketBase"
goal_row "\"installing\" reports stored per second: through the service vs straight into PocketBase" "≥ 0.90×" \
  "$rps against $anchor_rps reports/s, ${ratio}× (rounds $ratios); PocketBase CPU $cpu_stub against $cpu_anchor µs a report, the service's own $cpu_service" \
  "$verdict"
# Where a gap comes from: the same creates straight into the service's own collection with the
# service account's token, against the public ones. PocketBase checks the token on every request.
service_authorization="$service_token" compare \
  "creates straight into PocketBase with the service account's token (anchor: public create rule; CPU and RSS: PocketBase's)" \
  "$pocketbase" — - - - "$store_pid" "$data_url" "$public_url" "$lua"
rows[-1]="$(sed 's/ (+ [0-9]* in PocketBase)//' <<<"${rows[-1]}")"
not_all 200 "creates with the service's token"

# The final reports of installations stored before: one PATCH each. The stored run goes round
# final_ids ids per wrk thread until each was stored once; the final runs go round the same ids,
# and the anchor round as many records of its own collection.
echo "==> storing $((threads * final_ids)) installations for the final reports" >&2
wrk -t"$threads" -c"$connections" -d15s -s "$lua" "http://127.0.0.1:$pb_port/telemetry" -- installing stored "$final_ids" \
  >/dev/null || fail "the installing run for the final reports failed"
stored="$(python3 "$QH_ROOT/bench/lib/pb_bench.py" count "$pb" _dev_telemetry_data "random_id~'stored-'")"
[ "$stored" = $((threads * final_ids)) ] || fail "$stored installations stored for the final reports, not $((threads * final_ids))"
anchor_args=("$lua" sucess target "$final_ids" patch)
compare "ingest: final report of a stored installation, one PATCH (anchor: PATCH straight into PocketBase, public update rule)" \
  "$pocketbase" "≥ 0.90×" 0.90 - - "$pb_pid" "http://127.0.0.1:$pb_port/telemetry" "$public_url" "$lua" sucess stored "$final_ids"
unset anchor_args
not_all 202 "ingest final report of a stored installation"
goal_row "final reports stored per second: the service's one PATCH vs a PATCH straight into PocketBase" "≥ 0.90×" \
  "$rps against $anchor_rps reports/s, ${ratio}× (rounds $ratios); PocketBase CPU $cpu_stub against $cpu_anchor µs a report, the service's own $cpu_service" \
  "$verdict"
# A final report for an installation never stored: the PATCH answers 404, then a lookup by
# random_id and a create (wrk's fresh prefix: no id of this run was stored).
store_before="$(cpu_ticks "$store_pid")"
ticked_load "$pb_pid" "http://127.0.0.1:$pb_port/telemetry" "$lua" sucess
row "ingest: final report, nothing stored (PATCH 404, lookup, create)" "$pocketbase" "$rps" "—" "—" "$p99" "—" \
  "$(per_request "$ticks_pid" "$requests") (+ $(per_request $(($(cpu_ticks "$store_pid") - store_before)) "$requests") in PocketBase)" \
  "—" "$(peak_mb "$pb_pid")" "—" "—"
[ "$off_status" = 0 ] || notes+=("ingest final report, nothing stored: $off_status answers were not 202")
nginx_pids=("${frame_pids[@]}")
unset stub_name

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
row "cold read: dashboard MISS, $cold_records records, store +20 ms" "$pocketbase (behind a proxy holding each request 20 ms)" \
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
crowd_stored="$(python3 "$QH_ROOT/bench/lib/pb_bench.py" count "$pb" _dev_telemetry_data "random_id~'crowd-'")"
[ "$crowd_stored" = "$crowd" ] || crowd_failed+=(records)
row "concurrency: $crowd connections" "$pocketbase (behind a proxy holding each request 1 s)" \
  "$accepted × 202 in ${crowd_seconds} s" "—" "—" "—" "—" "—" "—" "$crowd_rss" \
  "all 202, ≤ 120 MB, threads = cores" "$(judged "${crowd_failed[@]}") ($max_threads threads, $cores cores)"
notes+=("concurrency: client saw \`$crowd_out\`; $crowd_stored records in PocketBase; descriptor limit $(ulimit -n) (the service holds two per report in flight: the client's and the store's connection)")
notes+=("cold read: client saw \`$cold_out\` after one warm-up request; service CPU per request over all $((cold_requests + 1)), from schedstat")

# Aggregation: decode + aggregate + encode of 500 records against one store page round trip (of
# 100 records, from the cold-read PocketBase itself, not through its proxy).
echo "==> aggregation (Google Benchmark)" >&2
QH_BENCH_PB_URL="http://127.0.0.1:$cold_pb_port" QH_BENCH_PB_PASSWORD="$password" \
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
row "aggregation: 500 records (µs CPU vs µs round trip of one 100-record page)" "$pocketbase" "$aggregate_us µs" \
  "$round_trip_us µs" "$ratio" "—" "—" "—" "—" "—" "≤ 0.1×" "$(judged "${aggregation_failed[@]}")"

# Statistics over large windows: 100,000 and 1,000,000 records aggregated as their pages arrive
# (bench/stats_window.sh: its own PocketBase and service, the cache off). Goals: the dashboard
# within 2 s at 100,000 and 20 s at 1,000,000, /metrics within its 5 s; under 32 MB above idle;
# the store rows read (returned to the lists and counted for their one total) at most twice the
# window.
for stats_records in 100000 1000000; do
  echo "==> statistics over a window of $stats_records records" >&2
  stats_out="$(QH_BUILD_DIR="$QH_ROOT/build-bench" "$QH_ROOT/bench/stats_window.sh" "$stats_records")" ||
    fail "bench/stats_window.sh failed: $stats_out"
  for path in /api/dashboard /metrics; do
    read -r stats_ms stats_above stats_peak stats_service_cpu stats_store_cpu stats_returned stats_counted < <(
      awk -F'|' -v p="| $path" 'index($0, p) == 1 {
        for (i = 4; i <= 10; i++) gsub(/ ms| MB| /, "", $i); print $4, $5, $6, $7, $8, $9, $10 }' <<<"$stats_out")
    stats_failed=()
    at_most "$stats_above" 32 || stats_failed+=(memory)
    limit_ms=$((stats_records <= 100000 ? 2000 : 20000)) && [ "$path" = /metrics ] && limit_ms=5000
    at_most "$stats_ms" "$limit_ms" || stats_failed+=(time)
    grep -q "^FAILED: $path" <<<"$stats_out" && stats_failed+=(answer)
    stats_rows=$((stats_returned + stats_counted))
    rows_ratio="$(awk -v r="$stats_rows" -v n="$stats_records" 'BEGIN { printf "%.2f", r / n }')"
    at_most "$rows_ratio" 2.00 || stats_failed+=(store rows)
    verdict="$(judged "${stats_failed[@]}")"
    row "statistics: $path over $stats_records records (cold)" "$pocketbase" "$stats_ms ms" "—" "—" "—" "—" \
      "$stats_service_cpu ms (+ $stats_store_cpu ms in PocketBase; store rows $stats_returned returned + $stats_counted counted, ${rows_ratio}× the window)" "—" \
      "$stats_peak ($stats_above above idle)" \
      "≤ 32 MB above idle, within $((limit_ms / 1000)) s, store rows ≤ 2× the window" "$verdict"
    if [ "$path" = /api/dashboard ] && [ "$stats_records" = 100000 ]; then
      goal_row "/api/dashboard cold, 100,000 records in the window" "≤ 2 s; store rows read ≤ 2× the window" \
        "$stats_ms ms; $stats_returned returned + $stats_counted counted, ${rows_ratio}× ($stats_above MB above idle)" "$verdict"
    elif [ "$path" = /api/dashboard ]; then
      goal_row "/api/dashboard cold, 1,000,000 records" "≤ 20 s, ≤ 32 MB above idle" \
        "$stats_ms ms, $stats_above MB above idle (store rows ${rows_ratio}× the window)" "$verdict"
    fi
  done
  notes+=("statistics: $(grep '^Statistics' <<<"$stats_out")")
  while IFS= read -r failed_read; do notes+=("statistics: $failed_read"); done < <(grep '^FAILED: ' <<<"$stats_out" | cut -c1-300)
done

# --- the table ------------------------------------------------------------------------------
# The separate runs (each takes minutes, so this script does not make them) write their results
# to bench/results/: the spool's fault runs (bench/spool_fault.sh), its delivery rate
# (bench/spool_rates.sh) and folder on disk (bench/spool_disk.sh), day tallies over a year and
# over a month at two rates (bench/stats_days.sh), the CSV export (bench/export_csv.sh), /healthz
# against PocketBase (bench/healthz_wrk.sh, by hand) and the whole test run on
# two cores (test_suite.md, by hand: `time taskset -c A,B .ci/run` in a fresh clone). Their goal rows come
# after the heading "| Goal row |" in each.
separates=(spool_rates.md spool_disk.md stats_days.md stats_days_300k.md stats_days_3m.md export_csv.md healthz.md
           spool_fault.md spool_fault_batch.md test_suite.md)
{
  echo "# Quellhaven against its anchors"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), commit ${QH_BENCH_COMMIT:-$(git -C "$QH_ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)}; $(nproc) cores ($cores_used of the machine's $(nproc --all), shared with everything this run starts: the service, $pocketbase, nginx, wrk); load average (1, 5, 15 min) of the machine before the run $load_before, at its end $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "wrk: $threads threads, $connections connections, $duration per run; everything on one machine over loopback."
  echo
  echo "## Goal rows"
  echo
  echo "| Goal row | Goal | Measured | Store | Result |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${goals[@]}"
  for separate in "${separates[@]}"; do
    [ -f "$QH_ROOT/bench/results/$separate" ] || continue
    awk '/^\| Goal row \|/ { on = 1; getline; next } on && /^\|/ { print; next } on { exit }' "$QH_ROOT/bench/results/$separate"
  done
  echo
  echo "## Every row of this run"
  echo
  echo "| Row | Store | Service req/s | Anchor req/s | Ratio (rounds) | Service p99 ms | Anchor p99 ms | Service CPU µs/req | Anchor CPU µs/req | Service peak RSS MB | Goal | Result |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "Each wrk row runs anchor, service, anchor, service, anchor, service, anchor: three rounds, each"
  echo "service run between two anchor runs. A round's ratio is the service's req/s over the mean of"
  echo "those two; the row's ratio is the median round's (the three rounds' range in brackets), and"
  echo "req/s, p99 and CPU are that round's figures (the anchor's: the mean of its two runs). CPU per"
  echo "request is user + system time from /proc (wrk's own not counted). On the frame rows nginx is"
  echo "the anchor and the stub store, its share in the service runs in brackets; on the PocketBase"
  echo "rows the anchor's CPU is PocketBase's, and PocketBase's share in the service runs is in"
  echo "brackets. Peak RSS is the highest over the row's three service runs. The cold-read row is"
  echo "judged on its median wall time."
  if [ ${#notes[@]} -gt 0 ]; then
    echo
    printf -- '- %s\n' "${notes[@]}"
  fi
  for separate in "${separates[@]}"; do
    [ -f "$QH_ROOT/bench/results/$separate" ] || continue
    echo
    sed 's/^#/##/' "$QH_ROOT/bench/results/$separate"
  done
} >"$work/table.md"
mkdir -p "$QH_ROOT/bench/results"
cp "$work/table.md" "$QH_ROOT/bench/results/latest.md"
cat "$work/table.md"

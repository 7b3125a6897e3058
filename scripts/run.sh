#!/usr/bin/env bash
# Builds the service and starts it on a PocketBase of its own, ready for a browser at
# http://localhost:8080. Ctrl-C stops both. Settings of the service (ENABLE_REDIS, SMTP_*, ...)
# are taken from the environment as usual; the store connection is set up here.
#   scripts/run.sh --demo   also writes a month of history into PocketBase (DEMO_RECORDS over
#                           DEMO_DAYS, default 2400 over 30, the same records on every run) and
#                           posts today's demo installations (scripts/demo.sh) once the service
#                           is up, with rate limiting off unless RATE_LIMIT_RPM is set
# PB_LISTEN (default 127.0.0.1:8090) and PB_DATA_DIR (default data/pocketbase) are PocketBase's
# address and data folder; PB_SUPERUSER_EMAIL / PB_SUPERUSER_PASSWORD its superuser (demo
# defaults); PB_IDENTITY / PB_PASSWORD the service account (the password, unless given, is made
# once and kept in the data folder). QH_BUILD_DIR (default build/) is the build directory.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/setup.sh"
QH_PB_SUPERUSER_EMAIL="${PB_SUPERUSER_EMAIL:-admin@quellhaven.local}"
QH_PB_SUPERUSER_PASSWORD="${PB_SUPERUSER_PASSWORD:-quellhaven-demo}"
source "$QH_ROOT/scripts/lib/pocketbase.sh"

demo=0
for arg in "$@"; do
  case "$arg" in
    --demo) demo=1 ;;
    *) qh_log "unknown argument: $arg (usage: scripts/run.sh [--demo])"; exit 2 ;;
  esac
done

pb_addr="${PB_LISTEN:-127.0.0.1:8090}"
pb_dir="${PB_DATA_DIR:-$QH_ROOT/data/pocketbase}"
listen="${LISTEN_ADDR:-:8080}"
service_addr="${listen%:*}"; service_addr="${service_addr:-127.0.0.1}:${listen##*:}"

# holds_listener PID ADDR: whether process PID holds the socket listening on ADDR's port. The
# port being free before the start is not enough: a stranger may take it in between, and
# everything sent to that port would then go to it.
holds_listener() {
  python3 - "$1" "${2##*:}" <<'EOF'
import os, sys
pid, port = sys.argv[1], int(sys.argv[2])
listening = set()
for table in ("/proc/net/tcp", "/proc/net/tcp6"):
    try:
        with open(table) as rows:
            for row in list(rows)[1:]:
                cols = row.split()
                if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                    listening.add(cols[9])
    except OSError:
        pass
held = set()
for fd in os.listdir(f"/proc/{pid}/fd"):
    try:
        target = os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        continue
    if target.startswith("socket:["):
        held.add(target[8:-1])
sys.exit(0 if listening & held else 1)
EOF
}

# Refused before the build, so a taken port costs no waiting.
if qh_port_answers "$pb_addr"; then
  qh_log "something already listens on $pb_addr: stop it or give PocketBase another address (PB_LISTEN)"
  exit 1
fi
if qh_port_answers "$service_addr"; then
  qh_log "something already listens on $service_addr: stop it or give the service another address (LISTEN_ADDR)"
  exit 1
fi

qh_ensure_packages
build="${QH_BUILD_DIR:-$QH_ROOT/build}"
QH_BUILD_TARGETS=quellhaven qh_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
qh_ensure_pocketbase

service_pid="" QH_PB_PID=""
# The service first, so it drains while PocketBase still answers; whatever is left after 15 s
# is killed. PocketBase is stopped even when it never came to answer.
stop_all() {
  trap '' INT TERM
  local pid
  for pid in $service_pid $QH_PB_PID; do
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT
trap 'exit 130' INT TERM

started=$SECONDS
qh_log "starting PocketBase on $pb_addr (data in $pb_dir)"
seed_hooks=()
[ "$demo" = 1 ] && seed_hooks=(--seed-hooks)
qh_pocketbase_start "$pb_addr" "$pb_dir" "${seed_hooks[@]}" || exit 1
holds_listener "$QH_PB_PID" "$pb_addr" ||
  { qh_log "another process answers on $pb_addr, not the PocketBase started here"; exit 1; }
pb_url="http://$pb_addr"

export PB_IDENTITY="${PB_IDENTITY:-service@quellhaven.local}"
if [ -z "${PB_PASSWORD:-}" ]; then
  # One password per data folder, so a restart keeps the account and the tokens it holds.
  secret="$pb_dir/service-password"
  if [ ! -s "$secret" ]; then
    (umask 077; head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$secret")
  fi
  PB_PASSWORD="$(<"$secret")"
fi
export PB_PASSWORD
setup_flags=(--exempt-address 127.0.0.1)
batch="${PB_BATCH:-}"
case "${batch,,}" in 1|true|yes|on) setup_flags+=(--batch) ;; esac
qh_pocketbase_setup "$pb_url" "${setup_flags[@]}" >&2 || { qh_log "setting up PocketBase failed"; exit 1; }

if [ "$demo" = 1 ]; then
  records="${DEMO_RECORDS:-2400}" days="${DEMO_DAYS:-30}"
  # A month of history before today's live reports: the same records on every run, dated back
  # from now, replacing those of an earlier run (their ids come from their random_id).
  qh_log "writing $records records over the last $days days into PocketBase"
  qh_pocketbase_seed "$pb_url" \
    "{\"collection\":\"${PB_TARGET_COLLECTION:-_dev_telemetry_data}\",\"count\":$records,\"spanSeconds\":$((days * 86400)),\"prefix\":\"seed-\"}" \
    >/dev/null || { qh_log "seeding PocketBase failed (see $pb_dir/serve.log)"; exit 1; }
  # The demo posts from one address, faster than the default limit allows.
  export RATE_LIMIT_RPM="${RATE_LIMIT_RPM:-0}"
fi

qh_log "starting quellhaven on $listen"
# In a process group of its own, so that Ctrl-C reaches the service only as stop_all's SIGTERM:
# the terminal's SIGINT and then that would be two signals, and a second one cuts its drain short.
set -m
LISTEN_ADDR="$listen" PB_URL="$pb_url" "$build/quellhaven" &
service_pid=$!
set +m
up=0
for _ in $(seq 1 100); do
  kill -0 "$service_pid" 2>/dev/null || { qh_log "the service did not start"; exit 1; }
  curl -s -o /dev/null "http://$service_addr/healthz" && { up=1; break; }
  sleep 0.1
done
[ "$up" = 1 ] && holds_listener "$service_pid" "$service_addr" ||
  { qh_log "the service does not answer on $service_addr"; exit 1; }
qh_log "PocketBase and quellhaven up in $((SECONDS - started)) s: open http://localhost:${listen##*:}"

if [ "$demo" = 1 ]; then
  qh_log "posting demo installations to http://$service_addr"
  "$QH_ROOT/scripts/demo.sh" "http://$service_addr" || qh_log "the demo reports were not all accepted"
fi

# Stop as soon as either process ends.
wait -n "$service_pid" "$QH_PB_PID"

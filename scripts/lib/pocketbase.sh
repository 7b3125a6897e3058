# Starting a PocketBase of our own from scripts (scripts/run.sh, bench/, the soak test): source
# it after scripts/lib/setup.sh and call qh_ensure_pocketbase first.
#
#   qh_pocketbase_start ADDR DIR [--seed-hooks]
#     Makes the superuser (QH_PB_SUPERUSER_EMAIL / QH_PB_SUPERUSER_PASSWORD) in DIR, starts
#     `pocketbase serve --http ADDR --dir DIR` in the background (with the seeding hook of
#     tools/pocketbase/pb_hooks when asked), waits until it answers and sets QH_PB_PID. Refuses
#     an address another process already answers on: a stranger there would get our reports.
#   qh_pocketbase_setup URL [flags of scripts/pocketbase-setup.py...]
#     Runs the set-up command with QH_PB_SUPERUSER_* and PB_IDENTITY / PB_PASSWORD.
#   qh_pocketbase_seed URL JSON
#     Posts JSON to the seeding hook as the superuser; prints its answer.

QH_PB_SUPERUSER_EMAIL="${QH_PB_SUPERUSER_EMAIL:-admin@quellhaven.local}"
QH_PB_SUPERUSER_PASSWORD="${QH_PB_SUPERUSER_PASSWORD:-quellhaven-demo}"

qh_port_answers() {
  local host="${1%:*}" port="${1##*:}"
  (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null
}

qh_pocketbase_start() {
  local addr="$1" dir="$2" hooks=()
  [ "${3:-}" = "--seed-hooks" ] && hooks=(--hooksDir "$QH_ROOT/tools/pocketbase/pb_hooks" --hooksWatch=false)
  if qh_port_answers "$addr"; then
    qh_log "something already listens on $addr; stop it or choose another address (PB_LISTEN)"
    return 1
  fi
  mkdir -p "$dir"
  "$POCKETBASE_BIN" superuser upsert "$QH_PB_SUPERUSER_EMAIL" "$QH_PB_SUPERUSER_PASSWORD" --dir "$dir" >/dev/null ||
    { qh_log "cannot make the PocketBase superuser in $dir"; return 1; }
  "$POCKETBASE_BIN" serve --http "$addr" --dir "$dir" "${hooks[@]}" >"$dir/serve.log" 2>&1 &
  QH_PB_PID=$!
  local _
  for _ in $(seq 1 200); do
    if ! kill -0 "$QH_PB_PID" 2>/dev/null; then
      qh_log "PocketBase did not start (see $dir/serve.log):"; tail -5 "$dir/serve.log" >&2; return 1
    fi
    curl -fsS -o /dev/null "http://$addr/api/health" 2>/dev/null && break
    sleep 0.1
  done
  # The port was free before and the process still runs: what answers is the one started here.
  kill -0 "$QH_PB_PID" 2>/dev/null && curl -fsS -o /dev/null "http://$addr/api/health" ||
    { qh_log "PocketBase on $addr did not answer"; return 1; }
}

qh_pocketbase_setup() {
  local url="$1"; shift
  PB_URL="$url" PB_SUPERUSER_EMAIL="$QH_PB_SUPERUSER_EMAIL" PB_SUPERUSER_PASSWORD="$QH_PB_SUPERUSER_PASSWORD" \
    python3 "$QH_ROOT/scripts/pocketbase-setup.py" "$@"
}

# The password goes in through the environment and the token through a file descriptor: never
# on a command line, where any local user's `ps` would read them.
qh_pocketbase_superuser_token() {
  QH_URL="$1" QH_EMAIL="$QH_PB_SUPERUSER_EMAIL" QH_PASSWORD="$QH_PB_SUPERUSER_PASSWORD" python3 -c '
import json, os, urllib.request
body = json.dumps({"identity": os.environ["QH_EMAIL"], "password": os.environ["QH_PASSWORD"]}).encode()
request = urllib.request.Request(os.environ["QH_URL"] + "/api/collections/_superusers/auth-with-password",
                                 data=body, headers={"Content-Type": "application/json"})
with urllib.request.urlopen(request, timeout=30) as answer:
    print(json.load(answer)["token"])'
}

qh_pocketbase_seed() {
  local url="$1" body="$2" token
  token="$(qh_pocketbase_superuser_token "$url")" || return 1
  curl -fsS --max-time 900 "$url/api/quellhaven/seed" -H @<(printf 'Authorization: %s\n' "$token") \
    -H 'Content-Type: application/json' -d "$body"
}

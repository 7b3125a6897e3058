#!/usr/bin/env bash
# Posts a realistic spread of demo installations to a running service through POST /telemetry,
# the way install scripts do: an "installing" report for each, then, for most, the outcome.
# Gives a fresh dashboard something to show. Only talks to the given service.
#   scripts/demo.sh [BASE_URL] [INSTALLATIONS]     defaults: http://127.0.0.1:8080 and 80
# A service with rate limiting on accepts about 20 reports a minute from one address: the
# script waits and retries when refused (scripts/run.sh --demo turns the limit off instead).
set -euo pipefail

base="${1:-http://127.0.0.1:8080}"
count="${2:-80}"
command -v curl >/dev/null || { echo "demo: curl is needed (apt-get install curl)" >&2; exit 1; }

RANDOM=20261217  # the same spread on every run

apps=(nginx docker homeassistant pihole jellyfin nextcloud vaultwarden adguard plex grafana
      postgresql mariadb uptimekuma paperless-ngx immich wireguard zigbee2mqtt mqtt node-red
      frigate)
pve_versions=(8.3.2 8.3.2 8.2.7 8.2.7 8.2.4 8.1.10 7.4-19)
methods=("" "" "" "advanced" "mydefaults" "appdefaults")
errors=(
  "E: Unable to locate package python3-venv"
  "curl: (6) Could not resolve host: github.com"
  "No space left on device"
  "Connection refused while contacting the package mirror"
  "timeout while waiting for the network to come up"
  "dpkg was interrupted, you must manually run 'dpkg --configure -a'"
  "Job for docker.service failed because the control process exited with error code"
  "permission denied: /var/lib/app/data"
  "wget exited with code 8"
  "apt-get update failed: the repository is not signed"
)
exit_codes=(1 1 2 100 127 255)

ubuntu_versions=(22.04 24.04 24.04)

# pick VAR LIST: sets VAR to a random entry of the array LIST (no subshell, so the sequence of
# $RANDOM stays the same on every run).
pick() { local -n out="$1" list="$2"; out="${list[RANDOM % ${#list[@]}]}"; }

# post BODY: sends one report; waits and retries while the service refuses with 429.
post() {
  local body="$1" code attempt
  for attempt in $(seq 1 40); do
    code="$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
            --max-time 10 --data "$body" "$base/telemetry" || true)"
    case "$code" in
      202) return 0 ;;
      429) sleep 3 ;;
      404|405) echo "demo: $base does not accept reports on POST /telemetry (HTTP $code)" >&2; exit 1 ;;
      000) echo "demo: cannot reach $base" >&2; exit 1 ;;
      *) echo "demo: report refused with HTTP $code: $body" >&2; return 1 ;;
    esac
  done
  echo "demo: still rate limited after $attempt tries" >&2
  exit 1
}

sent=0
for i in $(seq 1 "$count"); do
  id="demo-$(date +%s)-$i-$RANDOM"
  pick app apps
  type=lxc; ct_type=1
  (( RANDOM % 100 < 15 )) && { type=vm; ct_type=0; }
  case $(( RANDOM % 20 )) in
    0|1|2|3|4|5|6|7|8|9|10|11) os=debian; os_version=$(( RANDOM % 3 == 0 ? 11 : 12 )) ;;
    12|13|14|15|16) os=ubuntu; pick os_version ubuntu_versions ;;
    *) os=alpine; os_version=3.20 ;;
  esac
  cores=$(( 1 << (RANDOM % 3) ))
  ram=$(( 512 << (RANDOM % 4) ))
  disk=$(( 2 + (RANDOM % 5) * 4 ))
  pick pve pve_versions
  pick method methods

  post "{\"random_id\":\"$id\",\"type\":\"$type\",\"nsapp\":\"$app\",\"status\":\"installing\",\"ct_type\":$ct_type,\"disk_size\":$disk,\"core_count\":$cores,\"ram_size\":$ram,\"os_type\":\"$os\",\"os_version\":\"$os_version\",\"pve_version\":\"$pve\",\"method\":\"$method\"}" && sent=$((sent + 1))

  roll=$(( RANDOM % 100 ))
  if (( roll < 72 )); then
    final="{\"random_id\":\"$id\",\"type\":\"$type\",\"nsapp\":\"$app\",\"status\":\"sucess\"}"
  elif (( roll < 88 )); then
    pick error errors; pick code exit_codes
    final="{\"random_id\":\"$id\",\"type\":\"$type\",\"nsapp\":\"$app\",\"status\":\"failed\",\"error\":\"$error\",\"exit_code\":$code}"
  elif (( roll < 94 )); then
    final="{\"random_id\":\"$id\",\"type\":\"$type\",\"nsapp\":\"$app\",\"status\":\"unknown\"}"
  else
    continue  # still installing
  fi
  post "$final" && sent=$((sent + 1))
done
echo "demo: $sent reports of $count installations sent to $base" >&2

#!/usr/bin/env bash
# The spool folder on disk: REPORTS reports (two per installation, posted by bench/soak.py from
# 64 senders, each sent again until it is answered 202) through the service with the spool on
# to a real PocketBase that stays up, so that they are queued and delivered as they come. The
# folder's files (spool.db, spool.db-wal, spool.db-shm) are sampled every half second while
# that runs, read once the spool is empty, and again after SIGTERM.
# Writes bench/results/spool_disk.md (or $QH_SPOOL_DISK_RESULT); exits 1 when soak.py finds a
# report lost or duplicated.
#   bench/spool_disk.sh [REPORTS] [PB_BATCH]     (defaults 200000, false)
# QH_BUILD_DIR as in bench/soak.sh: point it at a build of an older tree to measure the figure
# before a change.
set -euo pipefail
reports="${1:-200000}"
batch="${2:-false}"
source "$(dirname "${BASH_SOURCE[0]}")/lib/start_services.sh"
result="${QH_SPOOL_DISK_RESULT:-$root/bench/results/spool_disk.md}"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
status=0

folder="$logs/spool"
# sizes: the three files' sizes in bytes (0 when missing) and their sum.
sizes() {
  local f total=0 out=""
  for f in spool.db spool.db-wal spool.db-shm; do
    local n
    n="$(stat -c %s "$folder/$f" 2>/dev/null || echo 0)"
    out+="$n "
    total=$((total + n))
  done
  echo "$out$total"
}
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
row() {  # row LABEL DB WAL SHM TOTAL
  echo "| $1 | $(mb "$2") | $(mb "$3") | $(mb "$4") | $(mb "$5") |"
}

setup=()
[ "$batch" = true ] && setup=(--batch)
start_store "${setup[@]}"
start_service SPOOL_DIR="$folder" PB_BATCH="$batch"

# The largest the folder got while reports came in and went out.
peak_file="$logs/peak"
echo "0 0 0 0" >"$peak_file"
(
  peak=0
  while kill -0 "$service_pid" 2>/dev/null; do
    read -r db wal shm total <<<"$(sizes)"
    if [ "$total" -gt "$peak" ]; then peak=$total; echo "$db $wal $shm $total" >"$peak_file"; fi
    sleep 0.5
  done
) &
sampler=$!
pids+=($sampler)

started="$(date +%s.%N)"
python3 "$root/bench/soak.py" --service "127.0.0.1:$service_port" --store "127.0.0.1:$store_port" \
  --password "$password" --reports "$reports" --senders 64 --resend --no-drops --min-502 0 \
  >"$logs/soak.out" || status=1
elapsed="$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')"
# The spool is empty (soak.py waited for it and read the store back): what the folder holds now.
read -r db wal shm total <<<"$(sizes)"
kill -TERM "$service_pid"
wait "$service_pid" 2>/dev/null || true
read -r sdb swal sshm stotal <<<"$(sizes)"
wait "$sampler" 2>/dev/null || true
read -r pdb pwal pshm ptotal <"$peak_file"
sanitizer_report || status=1

{
  echo "# The spool folder on disk"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), PocketBase $("$POCKETBASE_BIN" --version | awk '{ print $NF }'), $(nproc) cores ($(taskset -pc $$ | sed 's/.*: //') of the machine's $(nproc --all)); load average (1, 5, 15 min) before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "\`bench/spool_disk.sh $reports $batch\` with the service of \`$QH_BUILD_DIR\`: $reports reports posted by 64 senders"
  echo "and delivered while they came (PocketBase up, PB_BATCH=$batch), ${elapsed} s from the first report to the empty spool."
  echo "soak.py: $(tail -1 "$logs/soak.out")"
  echo
  echo "| Folder | spool.db MB | spool.db-wal MB | spool.db-shm MB | Total MB |"
  echo "|---|---|---|---|---|"
  row "largest while delivering (sampled every 0.5 s)" "$pdb" "$pwal" "$pshm" "$ptotal"
  row "spool empty, service running" "$db" "$wal" "$shm" "$total"
  row "after SIGTERM" "$sdb" "$swal" "$sshm" "$stotal"
} >"$logs/result.md"
cat "$logs/result.md"
mkdir -p "$(dirname "$result")"
cp "$logs/result.md" "$result"
exit $status

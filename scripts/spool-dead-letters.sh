#!/usr/bin/env bash
# The spool's dead letters: reports the store refused for good, kept in SPOOL_DIR/spool.db with
# the store's answer. Listing works while the service runs; replaying and dropping need it
# stopped (they take the folder's lock, as the service does).
#
#   scripts/spool-dead-letters.sh list   SPOOL_DIR            seq, random_id, refused at, answer, report
#   scripts/spool-dead-letters.sh replay SPOOL_DIR [SEQ...]   back into the queue (all, or those named),
#                                                              delivered at the next start
#   scripts/spool-dead-letters.sh drop   SPOOL_DIR SEQ...     forget them
set -euo pipefail

usage() { sed -n '6,9p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 2 ] || usage
action=$1 dir=$2
shift 2
db="$dir/spool.db"
[ -f "$db" ] || { echo "no spool in $dir ($db is missing)" >&2; exit 1; }

if ! command -v sqlite3 >/dev/null; then
  # shellcheck source=lib/setup.sh
  source "$(dirname "$0")/lib/setup.sh"
  qh_ensure_packages
fi

# The sequence numbers given, as a SQL condition (all rows when none).
which_rows() {
  [ $# -eq 0 ] && { echo "1"; return; }
  local seq list=""
  for seq in "$@"; do
    [[ $seq =~ ^[0-9]+$ ]] || { echo "not a sequence number: $seq" >&2; exit 2; }
    list+="${list:+,}$seq"
  done
  echo "seq IN ($list)"
}

# Runs SQL on the database while holding the folder's lock (an flock on the folder itself, as
# the service takes it): refused while the service runs.
locked() {
  local status=0
  flock --nonblock --conflict-exit-code 75 "$dir" sqlite3 -bail "$db" "$1" || status=$?
  if [ "$status" -eq 75 ]; then
    echo "cannot change $db: the service (or another copy of this script) holds the lock of the folder $dir" >&2
    exit 1
  fi
  [ "$status" -eq 0 ] || exit "$status"
}

case $action in
  list)
    sqlite3 -readonly -header -separator $'\t' "$db" \
      "SELECT seq, random_id, strftime('%Y-%m-%dT%H:%M:%SZ', refused_ms / 1000, 'unixepoch') AS refused,
              answer, report FROM dead_letters ORDER BY seq;"
    ;;
  replay)
    where=$(which_rows "$@")
    locked "BEGIN IMMEDIATE;
            INSERT INTO queue (random_id, report, received_ms)
              SELECT random_id, report, received_ms FROM dead_letters WHERE $where ORDER BY seq;
            SELECT changes() || ' reports back in the queue';
            DELETE FROM dead_letters WHERE $where;
            COMMIT;"
    ;;
  drop)
    [ $# -ge 1 ] || usage
    where=$(which_rows "$@")
    locked "DELETE FROM dead_letters WHERE $where; SELECT changes() || ' dead letters dropped';"
    ;;
  *) usage ;;
esac

# shellcheck shell=bash disable=SC2154  # nginx_pids, threads, ... come from the caller
# Measuring helpers of bench/compare.sh: wrk runs, CPU time and peak memory from /proc, and the
# bracketed comparison of a service with its anchor. Source it after setting threads,
# connections, duration and nginx_pids (the anchor's processes).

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

# cpu_ticks PID...: user + system clock ticks the processes have used so far.
cpu_ticks() {
  local total=0 p
  for p in "$@"; do total=$((total + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$total"
}

# cpu_ns PID: nanoseconds the process's threads have run so far (schedstat: finer than clock
# ticks, for a few requests; threads that have ended are not counted).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f", n }'; }

# load URL [SCRIPT [SCRIPT-ARGS...]]: one wrk run; sets rps, requests, p99 (ms) and off_status
# (answers outside 2xx/3xx).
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

# ticked_load PID URL [SCRIPT [ARGS...]]: load; also sets ticks_pid and ticks_nginx, the clock
# ticks the process PID (none when "-") and nginx used meanwhile.
ticked_load() {
  local pid="$1" before_pid=0 before_nginx
  shift
  [ "$pid" != - ] && before_pid="$(cpu_ticks "$pid")"
  before_nginx="$(cpu_ticks "${nginx_pids[@]}")"
  load "$@"
  ticks_nginx=$(($(cpu_ticks "${nginx_pids[@]}") - before_nginx))
  ticks_pid=0
  [ "$pid" != - ] && ticks_pid=$(($(cpu_ticks "$pid") - before_pid))
  return 0
}

# per_request TICKS REQUESTS: microseconds of CPU per request.
per_request() {
  awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v r="$2" 'BEGIN { printf "%.0f", (r > 0 ? t / hz * 1e6 / r : 0) }'
}

# bracket PID URL ANCHOR_URL [SCRIPT [ARGS...]]: the anchor and the service under the same load
# in three rounds, anchor, service, anchor, service, anchor, service, anchor, so that each
# service run sits between two anchor runs. A round's ratio is the service's req/s over the
# mean of the anchor runs around it; the median round gives the figures. Sets, for that round:
# rps, p99, cpu_service (µs per request), cpu_stub (µs per request nginx spent meanwhile, as the
# stub store), anchor_rps and anchor_p99 (means of its two anchor runs), cpu_anchor (µs per
# request over them) and ratio; also ratios ("low–high" of the three rounds), rss (the
# service's peak over all three runs, MB) and off_status (summed over the service runs).
# With anchor_pid set, the anchor is that process (another service) instead of nginx: its CPU
# per request is its own. With anchor_args set (an array: wrk's script and its arguments), the
# anchor runs take those instead; service_authorization, when set, reaches the service runs' script
# as QH_WRK_AUTHORIZATION.
# shellcheck disable=SC2034  # the figures are the caller's
bracket() {
  local pid="$1" url="$2" anchor_url="$3"
  shift 3
  local a_rps=() a_p99=() a_ticks=() a_requests=() s_rps=() s_p99=() s_ticks=() s_stub=() s_requests=()
  local i off=0 apid="${anchor_pid:--}" a_args=("$@")
  [ -n "${anchor_args+set}" ] && a_args=("${anchor_args[@]}")
  peak_reset "$pid"
  for i in 0 1 2 3; do
    ticked_load "$apid" "$anchor_url" "${a_args[@]}"
    [ "$apid" != - ] && ticks_nginx=$ticks_pid
    a_rps+=("$rps") a_p99+=("$p99") a_ticks+=("$ticks_nginx") a_requests+=("$requests")
    [ "$i" = 3 ] && break
    QH_WRK_AUTHORIZATION="${service_authorization:-}" ticked_load "$pid" "$url" "$@"
    s_rps+=("$rps") s_p99+=("$p99") s_ticks+=("$ticks_pid") s_stub+=("$ticks_nginx") s_requests+=("$requests")
    off=$((off + off_status))
  done
  rss="$(peak_mb "$pid")"
  off_status=$off
  local round_ratios=()
  for i in 0 1 2; do
    round_ratios+=("$(awk -v s="${s_rps[i]}" -v a="${a_rps[i]}" -v b="${a_rps[i + 1]}" \
      'BEGIN { m = (a + b) / 2; printf "%.4f", (m > 0 ? s / m : 0) }')")
  done
  # The median round: the one whose ratio is neither the lowest nor the highest.
  local median
  median="$(printf '%s %s\n' "${round_ratios[0]}" 0 "${round_ratios[1]}" 1 "${round_ratios[2]}" 2 |
    sort -g -k1,1 | awk 'NR == 2 { print $2 }')"
  ratios="$(printf '%s\n' "${round_ratios[@]}" | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f–%.2f", v[1], v[3] }')"
  ratio="$(awk -v r="${round_ratios[median]}" 'BEGIN { printf "%.2f", r }')"
  rps="${s_rps[median]}"
  p99="${s_p99[median]}"
  cpu_service="$(per_request "${s_ticks[median]}" "${s_requests[median]}")"
  cpu_stub="$(per_request "${s_stub[median]}" "${s_requests[median]}")"
  anchor_rps="$(awk -v a="${a_rps[median]}" -v b="${a_rps[median + 1]}" 'BEGIN { printf "%.0f", (a + b) / 2 }')"
  anchor_p99="$(awk -v a="${a_p99[median]}" -v b="${a_p99[median + 1]}" 'BEGIN { printf "%.2f", (a + b) / 2 }')"
  cpu_anchor="$(per_request $((a_ticks[median] + a_ticks[median + 1])) $((a_requests[median] + a_requests[median + 1])))"
}

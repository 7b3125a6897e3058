-- wrk script: POSTs one valid report per request to /telemetry, each with its own random_id:
-- "installing" by default, or the status given after "--" (a final report, e.g. "sucess"); a
-- second argument gives the ids' prefix (ids are <prefix>-<thread>-<n>, n from 1 each run; the
-- default, "wrk" and the time, is new each run, so no run meets an id an earlier one stored);
-- a third, N, makes n go round 1..N (so a final run meets only installations stored before);
-- a fourth, "patch", PATCHes <url>/<record id> instead, the ids bench/lib/pb_bench.py
-- patch-targets wrote (the anchor of a final report: a PATCH straight into PocketBase).
-- QH_WRK_AUTHORIZATION in the environment goes out as the Authorization header (a token of the
-- service account, for creates straight into the service's own collection).
-- Rate limiting is per client address, so run the service with RATE_LIMIT_RPM=0
-- (bench/telemetry_wrk.sh does) or every request past the 20th answers 429.
--   wrk -t2 -c64 -d10s -s bench/telemetry_wrk.lua http://127.0.0.1:8080/telemetry [-- sucess [prefix [N [patch]]]]

local counter = 0
-- thread:set() sets a global of the thread's state: a local here would stay 0 in every thread,
-- and all threads would send the same ids.
local threads = 0
thread_id = 0
local status = "installing"
local prefix = "wrk" .. os.time()
local limit = 0
local patch = false

function setup(thread)
  thread:set("thread_id", threads)
  threads = threads + 1
end

function init(args)
  if args[1] then status = args[1] end
  if args[2] then prefix = args[2] end
  if args[3] then limit = tonumber(args[3]) end
  patch = args[4] == "patch"
  wrk.method = patch and "PATCH" or "POST"
  wrk.headers["Content-Type"] = "application/json"
  local authorization = os.getenv("QH_WRK_AUTHORIZATION")
  if authorization and authorization ~= "" then wrk.headers["Authorization"] = authorization end
end

function request()
  counter = counter + 1
  local n = counter
  if limit > 0 then n = (counter - 1) % limit + 1 end
  local body = string.format(
    '{"random_id":"%s-%d-%d","type":"lxc","nsapp":"homeassistant","status":"%s",' ..
    '"ct_type":1,"disk_size":16,"core_count":4,"ram_size":4096,"os_type":"debian",' ..
    '"os_version":"12","pve_version":"8.2.4","method":"default"}', prefix, thread_id, n, status)
  if patch then
    return wrk.format(nil, string.format("%s/p%02d%012d", wrk.path, thread_id, n), nil, body)
  end
  return wrk.format(nil, nil, nil, body)
end

function done(summary, latency, requests)
  io.write(string.format("non-2xx/3xx answers: %d\n", summary.errors.status))
end

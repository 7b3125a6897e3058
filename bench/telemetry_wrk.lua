-- wrk script: POSTs one valid report per request to /telemetry, each with its own random_id:
-- "installing" by default, or the status given after "--" (a final report, e.g. "sucess"); a
-- second argument replaces the ids' prefix "wrk" (ids are <prefix>-<thread>-<n>, n from 1 each run).
-- Rate limiting is per client address, so run the service with RATE_LIMIT_RPM=0
-- (bench/telemetry_wrk.sh does) or every request past the 20th answers 429.
--   wrk -t2 -c64 -d10s -s bench/telemetry_wrk.lua http://127.0.0.1:8080/telemetry [-- sucess [prefix]]

local counter = 0
local thread_id = 0
local status = "installing"
local prefix = "wrk"

function setup(thread)
  thread:set("thread_id", thread_id)
  thread_id = thread_id + 1
end

function init(args)
  if args[1] then status = args[1] end
  if args[2] then prefix = args[2] end
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  counter = counter + 1
  local body = string.format(
    '{"random_id":"%s-%d-%d","type":"lxc","nsapp":"homeassistant","status":"%s",' ..
    '"ct_type":1,"disk_size":16,"core_count":4,"ram_size":4096,"os_type":"debian",' ..
    '"os_version":"12","pve_version":"8.2.4","method":"default"}', prefix, thread_id, counter, status)
  return wrk.format(nil, nil, nil, body)
end

function done(summary, latency, requests)
  io.write(string.format("non-2xx/3xx answers: %d\n", summary.errors.status))
end

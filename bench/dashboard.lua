-- wrk script for /api/dashboard: counts cache hits and misses per thread and prints them at the
-- end, so a run with a warm cache can show that no request went to the store.
--   wrk -s bench/dashboard.lua http://127.0.0.1:8080/api/dashboard?days=30
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  hits, misses, others = 0, 0, 0
end

function response(status, headers, body)
  local state = headers["X-Cache"]
  if status == 200 and state == "HIT" then
    hits = hits + 1
  elseif status == 200 and state == "MISS" then
    misses = misses + 1
  else
    others = others + 1
  end
end

function done(summary, latency, requests)
  local h, m, o = 0, 0, 0
  for _, thread in ipairs(threads) do
    h = h + thread:get("hits")
    m = m + thread:get("misses")
    o = o + thread:get("others")
  end
  io.write(string.format("X-Cache HIT: %d, MISS: %d, other answers: %d\n", h, m, o))
end

-- wrk script: each request asks for 64 KiB at a random offset of the large
-- file, on a new connection.
--   wrk -s bench/ranges.lua URL -- FILE_SIZE
local span = 65536
local last_start = 0
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("thread_number", counter)
end

function init(args)
  local size = tonumber(args[1]) or span
  last_start = size - span
  if last_start < 0 then last_start = 0 end
  math.randomseed(os.time() * 131 + (thread_number or 0))
end

function request()
  local start = math.random(0, last_start)
  return wrk.format("GET", nil, {
    ["Range"] = string.format("bytes=%d-%d", start, start + span - 1),
    ["Connection"] = "close",
  })
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d bytes=%d connect=%d read=%d write=%d status=%d timeout=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write,
    e.status, e.timeout, latency:percentile(50), latency:percentile(99)))
end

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

-- The report line at the end of the run is the one bench/report.lua writes.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "report.lua")

-- wrk: GET requests for byte ranges of varying place and size within one file of SIZE bytes
-- (the script's argument), every answer a 206. Each wrk thread draws its own sequence.
--   wrk -s ranges.lua URL -- SIZE

local size
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
end

function init(args)
  size = tonumber(args[1])
  math.randomseed(os.time() * 1000 + (id or 0))
end

local function range_value()
  local r = math.random()
  if r < 0.1 then
    -- the last bytes, as a player asks for a file's end
    return "bytes=-" .. math.random(1, 1048576)
  elseif r < 0.2 then
    -- open to the end, from somewhere in the last 2 MiB
    return "bytes=" .. math.random(size - 2097152, size - 1) .. "-"
  elseif r < 0.25 then
    -- the beginning
    return "bytes=0-" .. math.random(0, 65535)
  end
  -- anywhere, from 1 byte to 4 MiB (sizes spread evenly over the powers of two)
  local length = math.floor(2 ^ (math.random() * 22))
  local first = math.random(0, size - 1)
  local last = math.min(first + length - 1, size - 1)
  return "bytes=" .. first .. "-" .. last
end

function request()
  return wrk.format("GET", nil, { ["Range"] = range_value() })
end

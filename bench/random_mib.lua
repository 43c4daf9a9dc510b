-- wrk: GET requests for 1 MiB byte ranges at random places of one file of SIZE bytes (the
-- script's argument), every answer a 206. Each wrk thread draws its own sequence.
--   wrk -s random_mib.lua URL -- SIZE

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

function request()
  local first = math.random(0, size - 1048576)
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. first .. "-" .. (first + 1048575) })
end

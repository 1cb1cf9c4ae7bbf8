-- wrk script for the seat pool's POST calls. Arguments (after wrk's `--`):
--   KIND FIRST COUNT NAMES [TAG]
-- KIND: user (seat registration), feature (registration of the feature "seat"), consumption
-- (adds 1) or read (GET of the licence; NAMES is then ignored); FIRST and COUNT: the licence ids used, FIRST to FIRST + COUNT - 1, in turn; NAMES:
-- "new" for a name never used before on every request (TAG, default the start time, keeps names
-- of separate runs apart) or a number N for the fixed names renewed-0 .. renewed-(N-1), where name
-- i always goes to licence FIRST + i % COUNT (as bench/leases.py registers them beforehand).
local threads = 0
function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end

local kind, first, count, fixed, tag
local counter = 0

function init(args)
  kind = args[1]
  first = tonumber(args[2])
  count = tonumber(args[3])
  fixed = tonumber(args[4])
  tag = args[5] or tostring(os.time())
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  counter = counter + 1
  local name, licence
  if fixed then
    local i = (counter + tid * 7919) % fixed
    name = "renewed-" .. i
    licence = first + i % count
  else
    name = "new-" .. tag .. "-" .. tid .. "-" .. counter
    licence = first + counter % count
  end
  local path = "/api/v5/license/" .. licence
  if kind == "read" then return wrk.format("GET", path) end
  local body
  if kind == "user" then
    path = path .. "/user/register"
    body = '{"username":"' .. name .. '","email":"' .. name .. '@bench.example"}'
  elseif kind == "feature" then
    path = path .. "/feature/register"
    body = '{"username":"' .. name .. '","feature":"seat"}'
  else
    path = path .. "/consumption/add"
    body = '{"consumptions":1}'
  end
  return wrk.format(nil, path, nil, body)
end

-- wrk script: cycles through the request table named by SOAK_REQUESTS and
-- counts answers by status; done() prints one line with the counts and
-- whether every status was the one expected for some request of the mix.
local entries = dofile(os.getenv("SOAK_REQUESTS"))
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  statuses = {}
  requests = {}
  for i, e in ipairs(entries) do
    local headers = {}
    if e[3] ~= "" then headers["Content-Type"] = e[3] end
    requests[i] = wrk.format(e[1], e[2], headers, e[4] ~= "" and e[4] or nil)
  end
  counter = math.random(#requests)
end

function request()
  counter = counter % #requests + 1
  return requests[counter]
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end

function done(summary, latency, _)
  local expected = {}
  for _, e in ipairs(entries) do expected[e[5]] = true end
  local total, unexpected = {}, 0
  for _, t in ipairs(threads) do
    for status, n in pairs(t:get("statuses")) do
      total[status] = (total[status] or 0) + n
      if not expected[status] then unexpected = unexpected + n end
    end
  end
  local parts = {}
  for status, n in pairs(total) do table.insert(parts, string.format("%d:%d", status, n)) end
  table.sort(parts)
  local e = summary.errors
  io.write(string.format(
    "requests=%d statuses=%s unexpected=%d socket_errors=connect:%d,read:%d,write:%d,timeout:%d p50_ms=%.1f p99_ms=%.1f\n",
    summary.requests, table.concat(parts, ","), unexpected, e.connect, e.read, e.write, e.timeout,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end

-- wrk script for a forward proxy on kept connections: each request asks for
-- one of COUNT documents TARGET?<QUERY>=<i>, walking them in turn from a
-- per-thread start (a different stride per thread would repeat sooner).
local target = os.getenv("TARGET")
local count = tonumber(os.getenv("COUNT"))
local query = os.getenv("QUERY") or "n"
local host = target:match("^%a+://([^/]+)")
local threads = 0

wrk.method = "GET"
wrk.headers["Host"] = host

function setup(thread)
    threads = threads + 1
    thread:set("start", threads * 7919)
end

local n = 0
function request()
    n = n + 1
    return wrk.format("GET", string.format("%s?%s=%d", target, query, ((start or 0) + n) % count))
end

-- wrk script for disk hits through a forward proxy: each request asks for
-- one of COUNT documents under TARGET (TARGET/<n>.bin), walking them in
-- turn from a per-thread start, so that a small memory cache holds few.
local target = os.getenv("TARGET")
local count = tonumber(os.getenv("COUNT"))
local host = target:match("^%a+://([^/]+)")
local threads = 0

wrk.method = "GET"
wrk.headers["Host"] = host
wrk.headers["Connection"] = "close"

function setup(thread)
    threads = threads + 1
    thread:set("start", threads * 7919)
end

local n = 0
function request()
    n = n + 1
    return wrk.format("GET", string.format("%s/%d.bin", target, ((start or 0) + n * 31) % count))
end

-- wrk script for a forward proxy on kept connections: each request asks for
-- one of COUNT documents TARGET?<QUERY>=<i>, walking them in turn from a
-- per-thread start.  With STRIDE=<wrk threads> each thread walks only its
-- own share (i = thread, thread + STRIDE, ...), so no two threads ever ask
-- for one document at once: a thread that caught up with another would
-- otherwise walk its frontier of misses beside it.  FROM=<steps> continues a
-- walk where an earlier run of as many threads left it.
local target = os.getenv("TARGET")
local count = tonumber(os.getenv("COUNT"))
local query = os.getenv("QUERY") or "n"
local stride = tonumber(os.getenv("STRIDE") or "0")
-- Steps each thread has walked before (a walk continued over several runs).
local from = tonumber(os.getenv("FROM") or "0")
local host = target:match("^%a+://([^/]+)")
local threads = 0

wrk.method = "GET"
wrk.headers["Host"] = host

function setup(thread)
    threads = threads + 1
    thread:set("start", stride > 0 and threads - 1 or threads * 7919)
end

local n = from
function request()
    n = n + 1
    local i = stride > 0 and (start + stride * n) % count or ((start or 0) + n) % count
    return wrk.format("GET", string.format("%s?%s=%d", target, query, i))
end

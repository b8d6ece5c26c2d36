-- wrk script for a forward proxy: the request line carries the absolute URL.
-- TARGET is the origin URL; UNIQUE=1 appends a fresh query string per request
-- (cache misses).  KEEPALIVE=1 keeps each connection for further requests;
-- otherwise one request per connection, for every proxy alike.
local target = os.getenv("TARGET")
local unique = os.getenv("UNIQUE") == "1"
local host = target:match("^%a+://([^/]+)")
local counter = 0
local tag = tostring(os.time()) .. tostring(math.random(1, 1000000))

wrk.method = "GET"
wrk.headers["Host"] = host
if os.getenv("KEEPALIVE") ~= "1" then
    wrk.headers["Connection"] = "close"
end

function setup(thread)
    counter = counter + 1
    thread:set("tid", counter)
end

local n = 0
function request()
    n = n + 1
    local path = target
    if unique then
        path = string.format("%s?u=%s-%d-%d", target, tag, tid or 0, n)
    end
    return wrk.format("GET", path)
end

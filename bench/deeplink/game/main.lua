-- The deep-link benchmark's game: the framework's own loop, paced at the display's 60 frames a
-- second (the device's default), that polls the link's epoch and text every frame, as a game
-- would, and prints when a new link is readable, with CLOCK_MONOTONIC at that moment.
local C = require("trel_ffi")
local ffi = require("ffi")
ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } bench_timespec;
int clock_gettime(int clock, bench_timespec *t);
]]
local now = ffi.new("bench_timespec")
local function monotonic()
    ffi.C.clock_gettime(1, now)
    return tonumber(now.tv_sec) + tonumber(now.tv_nsec) * 1e-9
end

C.qodeeplink_initialize()
C.qodeeplink_set_url_filter("bench.example")
local last = ""
print("ready")
io.stdout:flush()

function love.update()
    local link = ffi.string(C.qodeeplink_get_deep_link())
    if link ~= last then
        last = link
        print(string.format("link %s at %.6f", link, monotonic()))
        io.stdout:flush()
        if link:match("/quit$") then os.exit(0) end
    end
end

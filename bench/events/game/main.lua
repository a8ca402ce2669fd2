-- The event benchmark's game: the framework's own loop, paced at the display's 60 frames a
-- second (the device's default), that logs a fixed number of service lines per frame (each one
-- a log event in the run's journal), and prints each frame's work time with CLOCK_MONOTONIC.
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

local per_frame = tonumber(os.getenv("BENCH_EVENTS_PER_FRAME") or "167")
print("ready")
io.stdout:flush()

function love.update()
    local t0 = monotonic()
    for _ = 1, per_frame do
        C.qodeeplink_initialize() -- one log line: "qodeeplink initialized"
    end
    local t1 = monotonic()
    print(string.format("frame %.6f %.6f", t0, t1 - t0))
    io.stdout:flush()
end

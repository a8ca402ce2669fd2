-- The benchmark game of trelctl exec and wait: the framework's own loop at 60 frames a second.
-- With BENCH_MARKS_FILE it prints "mark K" every 12 frames (BENCH_MARKS of them) and writes K
-- and the CLOCK_MONOTONIC time just before that print to the file; a universal link
-- ".../say/TEXT" makes it print "said TEXT".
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
C.qodeeplink_set_url_filter("trel-bench")

local marks_file = os.getenv("BENCH_MARKS_FILE")
local marks = tonumber(os.getenv("BENCH_MARKS") or "0")
local out = marks_file and io.open(marks_file, "w")
local frame, k, link = 0, 0, ""

function love.update()
    frame = frame + 1
    if out and k < marks and frame % 12 == 0 then
        k = k + 1
        local t = monotonic()
        print("mark " .. k)
        out:write(string.format("%d %.6f\n", k, t))
        out:flush()
    end
    local url = ffi.string(C.qodeeplink_get_deep_link())
    if url ~= link then
        link = url
        local said = link:match("/say/(.*)$")
        if said then print("said " .. said) end
    end
end

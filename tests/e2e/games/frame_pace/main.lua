-- Frames at the display's refresh rate (E2E_REFRESH_HZ, what the runner's profile names).
-- What is checked cannot fail on a slow machine: paced frames never come faster than the
-- display refreshes, and love.timer's delta adds up to the time that passed. The arithmetic of
-- the pacing itself is the frame timer's unit test.
local check = require("check")

local hz = tonumber(os.getenv("E2E_REFRESH_HZ"))
local period = 1 / hz
local starts, deltas = {}, {}
local first_fps

function love.update(dt)
    starts[#starts + 1] = love.timer.getTime()
    deltas[#deltas + 1] = dt
    check.eq(love.timer.getDelta(), dt, "love.timer.getDelta is the frame's dt")
    if #starts == 2 then first_fps = love.timer.getFPS() end
    -- A whole window of the frames-per-second count, and some frames after it.
    if starts[#starts] - starts[1] < 1.2 then return end

    local n = #starts
    -- After frame 1 ends, frame 2 starts no earlier than the refresh after it, and every
    -- frame after that a refresh later at least.
    local span = starts[n] - starts[1]
    check.ok(span >= (n - 2) * period,
             string.format("%d frames took %.4f s, at least %.4f at %g Hz", n, span,
                           (n - 2) * period, hz))
    local sum = 0
    for i = 2, n do sum = sum + deltas[i] end
    check.ok(math.abs(sum - span) < 0.001 * n,
             string.format("the deltas add up to the time that passed: %.4f, %.4f", sum, span))
    local fps = love.timer.getFPS()
    check.ok(first_fps == 0, "no frames-per-second count before a whole second")
    check.ok(fps >= 1 and fps <= hz + 2,
             string.format("love.timer.getFPS %d, at most the display's %g", fps, hz))
    check.finish()
end

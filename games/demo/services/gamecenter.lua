-- Game centre: sign in, unlock an achievement, submit a score, sync and print the achievements
-- text, then show the leaderboard screen and close it. After the restart the achievements
-- text is still there, with no sync.
local ffi = require("ffi")
local util = require("util")

local gamecenter = {name = "gamecenter"}
local ACHIEVEMENT, BOARD, SCORE = "demo_first_run", "demo_high_scores", 1234

function gamecenter.landed(C)
    return util.has(C, "gkw_create_request_ach_sync")
end

-- Yields a frame at a time until `done()` holds, for at most `seconds`; returns done().
local function until_true(done, seconds)
    local deadline = love.timer.getTime() + (seconds or 30)
    while not done() and love.timer.getTime() < deadline do coroutine.yield() end
    return done()
end

function gamecenter.first(C, report)
    report(string.format("initialize: %s, status %d", tostring(C.gkw_initialize()),
                         C.gkw_get_status()))
    -- The sign-in runs at the next frames: the device's sign-in screen, when nobody is
    -- signed in, is answered by its profile ("screens"), or by `trelctl tap`.
    local signed = until_true(function() return C.gkw_get_status() == 1 end)
    report("signed in: " .. tostring(signed))
    report(string.format("unlock %s: %s", ACHIEVEMENT, tostring(C.gkw_ach_unlock(ACHIEVEMENT))))
    C.gkw_lb_submit_score(BOARD, SCORE)
    report(string.format("score %d submitted to %s", SCORE, BOARD))
    local id = C.gkw_create_request_ach_sync()
    local status = util.wait(C, id)
    local text = ffi.string(C.gkw_ach_get_cached())
    report(string.format("sync: request %d ended with status %d; achievements %q", id, status,
                         text))
    C.gkw_delete_request(id)
    C.gkw_lb_show_board(BOARD)
    report("leaderboard " .. BOARD .. " shown; its \"done\" button closes it")
    for _ = 1, 3 do coroutine.yield() end
    return {text = text}
end

function gamecenter.second(C, report, kept)
    local text = ffi.string(C.gkw_ach_get_cached())
    local same = text == (kept.text or "")
    report(string.format("achievements after the restart, with no sync: %q: %s", text,
                         same and "survived" or "LOST"))
    return same and "survived" or "lost"
end

return gamecenter

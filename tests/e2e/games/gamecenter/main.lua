-- The game centre through the FFI on the sandbox device. E2E_GC_RUN says which run this is:
--   "1"     nobody signed in: the sign-in screen, unlocks and scores (good and bad), syncs,
--           the screens
--   "2"     a new process on the same device: the progress of run 1 is still there; reset
--   "fail"  the profile fails every operation: the calls still return at once, the log says
--           why, the sync fails with 9101
--   "order1", "order2"  a player signed in at launch reports two achievements, neither in the
--           profile's order nor in the order of their names: the text lists them as reported,
--           and so does the next process
local check = require("check")
local ffi = require("ffi")
local C = require("trel_ffi")

local RUN = os.getenv("E2E_GC_RUN")

local function cached(what)
    local p = C.gkw_ach_get_cached()
    check.ok(p ~= nil, "the achievements text is not null " .. what)
    return p ~= nil and ffi.string(p) or nil
end

local function until_true(done)
    for _ = 1, 5000 do
        if done() then return true end
        coroutine.yield()
    end
    return done()
end

local function sync()
    local id = C.gkw_create_request_ach_sync()
    check.ok(id > 0, "the sync gives a request id")
    local status = C.gkw_get_request_status(id)
    -- Its handler runs on the game centre's own thread: it may have ended (or failed) already.
    check.ok(status == 1 or status == 0 or status == 9101, "a new sync is pending or has ended")
    until_true(function() return C.gkw_get_request_status(id) ~= 1 end)
    status = C.gkw_get_request_status(id)
    C.gkw_delete_request(id)
    return status
end

local function sign_in()
    check.eq(C.gkw_get_status(), 0, "status before the sign-in")
    check.eq(C.gkw_initialize(), true, "gkw_initialize")
    check.eq(C.gkw_get_status(), 0, "status right after gkw_initialize: sign-in waits a frame")
    check.ok(until_true(function() return C.gkw_get_status() == 1 end),
             "the status turns to 1 once the sign-in screen is answered")
end

local runs = {}

function runs.first()
    check.eq(cached("before any sync"), "", "text before any sync")
    sign_in()
    check.eq(C.gkw_ach_unlock("first_win"), true, "unlock a defined achievement")
    check.eq(C.gkw_ach_unlock("not_defined"), true, "unlock an undefined one")
    check.eq(C.gkw_ach_unlock(""), true, "unlock the empty identifier")
    check.eq(C.gkw_ach_unlock(nil), true, "unlock null")
    check.eq(C.gkw_ach_unlock("\255\254"), true, "unlock a non-UTF-8 identifier")
    check.eq(C.gkw_ach_unlock(string.rep("x", 100 * 1024)), true, "unlock a 100 KB identifier")
    C.gkw_lb_submit_score("high", -5)
    C.gkw_lb_submit_score("high", -2147483648)
    C.gkw_lb_submit_score("high", 2147483647)
    C.gkw_lb_submit_score("unknown_board", 3)
    -- The FFI's conversions of an int argument: the fraction cut off, a value past 2^31 INT_MIN.
    C.gkw_lb_submit_score("unknown_board", 12.9)
    C.gkw_lb_submit_score("unknown_board", 2 ^ 31 + 5)
    C.gkw_lb_submit_score(nil, 4)
    check.eq(sync(), 0, "sync")
    check.eq(cached("after a sync"), "first_win,", "text after the sync")
    -- Two syncs at once: each ends on its own.
    local a, b = C.gkw_create_request_ach_sync(), C.gkw_create_request_ach_sync()
    -- Emptied when a sync starts; a load on the game centre's thread may have filled it already.
    local during = cached("while a sync runs")
    check.ok(during == "" or during == "first_win,", "text while a sync runs: " .. during)
    until_true(function()
        return C.gkw_get_request_status(a) ~= 1 and C.gkw_get_request_status(b) ~= 1
    end)
    check.eq(C.gkw_get_request_status(a), 0, "first of two syncs")
    check.eq(C.gkw_get_request_status(b), 0, "second of two syncs")
    check.eq(cached("after two syncs"), "first_win,", "text after two syncs")
    -- The screens: each answered "done" by the device, then closed by the service.
    C.gkw_ach_show()
    for _ = 1, 3 do coroutine.yield() end
    C.gkw_lb_show_board("high")
    for _ = 1, 3 do coroutine.yield() end
    C.gkw_lb_show_board(nil)
    for _ = 1, 3 do coroutine.yield() end
    C.gkw_shutdown()
    check.eq(C.gkw_get_status(), 1, "shutdown leaves the player signed in")
end

function runs.second()
    sign_in()
    check.eq(sync(), 0, "sync in a new process")
    check.eq(cached("in a new process"), "first_win,", "the progress of the last process")
    check.eq(C.gkw_ach_reset_all(), true, "reset")
    check.eq(sync(), 0, "sync after the reset")
    check.eq(cached("after the reset"), "", "text after the reset")
end

function runs.fail()
    check.eq(C.gkw_get_status(), 1, "a player signed in at launch")
    check.eq(C.gkw_initialize(), true, "gkw_initialize")
    check.eq(C.gkw_ach_unlock("a"), true, "unlock, failing later")
    check.eq(C.gkw_ach_reset_all(), true, "reset, failing later")
    C.gkw_lb_submit_score("b", -7)
    check.eq(sync(), 9101, "a failed sync")
    check.eq(cached("after a failed sync"), "", "text after a failed sync")
end

local REPORTED = "ten_wins,first_win,"

function runs.order1()
    check.eq(C.gkw_initialize(), true, "gkw_initialize")
    check.eq(C.gkw_ach_unlock("ten_wins"), true, "unlock the second of the profile first")
    check.eq(C.gkw_ach_unlock("first_win"), true, "then the first")
    check.eq(sync(), 0, "sync")
    check.eq(cached("after a sync"), REPORTED, "the achievements in the order reported")
    check.eq(C.gkw_ach_unlock("ten_wins"), true, "unlock one again")
    check.eq(sync(), 0, "sync again")
    check.eq(cached("after a report again"), REPORTED, "a report again moves nothing")
end

function runs.order2()
    check.eq(C.gkw_initialize(), true, "gkw_initialize in a new process")
    check.eq(sync(), 0, "sync in a new process")
    check.eq(cached("in a new process"), REPORTED, "the order of the last process")
end

love.update = check.in_frames(({["1"] = runs.first, ["2"] = runs.second, fail = runs.fail,
                                order1 = runs.order1, order2 = runs.order2})[RUN]
                              or function() check.ok(false, "E2E_GC_RUN: " .. tostring(RUN)) end)

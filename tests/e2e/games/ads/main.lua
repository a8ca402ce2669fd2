-- Video ads through the FFI on the sandbox device: nothing before the SDK's start, then a
-- rewarded ad cached and shown; its request ends as the profile's rewarded-ad screen answers
-- (E2E_ADS_STATUS: 0 watched, 9702 closed early). The interstitial's request stays pending
-- after its dismissal. The tracking answer is kept in the device folder.
local check = require("check")
local C = require("trel_ffi")

local REWARDED = "ca-app-pub-3940256099942544/1712485313"
local INTERSTITIAL = "ca-app-pub-3940256099942544/4411468910"
local expected = tonumber(os.getenv("E2E_ADS_STATUS"))

C.qoadmob_set_service_param("admob_unitid", REWARDED)
check.eq(C.qoadmob_init_service(), true, "init_service")
C.qoadmob_cache_video_ad("rewarded")
check.eq(C.qoadmob_has_video_ad("rewarded"), false, "no ad before the start")
check.eq(C.qoadmob_create_request_show_video_ad("rewarded"), -1, "no show before the start")

local frames, step, id, asked = 0, "start", nil, 0

local function fail(what)
    check.ok(false, what .. " (after " .. frames .. " frames)")
    check.finish()
end

function love.update()
    frames = frames + 1
    if frames > 3000 then fail("stuck at step " .. step) end
    if step == "start" then
        -- Cache calls before the start are ignored: ask again every 20 frames.
        if C.qoadmob_has_video_ad("rewarded") then
            id = C.qoadmob_create_request_show_video_ad("rewarded")
            check.ok(id > 0, "show rewarded gives a request id")
            check.eq(C.qoadmob_has_video_ad("rewarded"), true, "still cached while it shows")
            step = "rewarded"
        elseif frames - asked >= 20 then
            asked = frames
            C.qoadmob_cache_video_ad("rewarded")
        end
    elseif step == "rewarded" then
        local status = C.qoadmob_get_request_status(id)
        if status == 1 then return end
        check.eq(status, expected, "the rewarded request's end")
        check.eq(C.qoadmob_has_video_ad("rewarded"), false, "dropped after its dismissal")
        C.qoadmob_delete_request(id)
        C.qoadmob_set_service_param("admob_unitid", INTERSTITIAL)
        C.qoadmob_cache_video_ad("interstitial")
        step = "cache interstitial"
    elseif step == "cache interstitial" then
        if not C.qoadmob_has_video_ad("interstitial") then return end
        id = C.qoadmob_create_request_show_video_ad("interstitial")
        check.ok(id > 0, "show interstitial gives a request id")
        step = "interstitial"
    elseif step == "interstitial" then
        if C.qoadmob_has_video_ad("interstitial") then return end
        check.eq(C.qoadmob_get_request_status(id), 1, "the interstitial's request stays pending")
        C.qoadmob_delete_request(id)
        local f = io.open(os.getenv("TREL_DEVICE") .. "/ads/tracking.json")
        local kept = f and f:read("*a") or ""
        if f then f:close() end
        check.ok(kept:find('"status":3', 1, true) ~= nil, "the tracking answer is kept: " .. kept)
        check.finish()
    end
end

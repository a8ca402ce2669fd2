-- Video ads: start the ad SDK (the tracking prompt first), cache a rewarded ad and an
-- interstitial from the published test units, show the rewarded ad and wait for its request's
-- end, then show the interstitial. After the restart the SDK is still started: a cache call
-- works at once, with no new start.
local util = require("util")

local ads = {name = "ads"}
local REWARDED_UNIT = "ca-app-pub-3940256099942544/1712485313"
local INTERSTITIAL_UNIT = "ca-app-pub-3940256099942544/4411468910"

function ads.landed(C)
    return util.has(C, "qoadmob_create_request_show_video_ad")
end

-- Waits a frame at a time until `done()` is true; false after `seconds`.
local function wait_until(done, seconds)
    local deadline = love.timer.getTime() + (seconds or 10)
    while not done() do
        if love.timer.getTime() > deadline then return false end
        coroutine.yield()
    end
    return true
end

-- Caches an ad of `kind` from `unit`. Cache calls before the SDK has started are ignored, so
-- this asks again every half second until the ad is there.
local function cache(C, report, kind, unit)
    C.qoadmob_set_service_param("admob_unitid", unit)
    local asked = -1
    local ok = wait_until(function()
        if C.qoadmob_has_video_ad(kind) then return true end
        if love.timer.getTime() - asked > 0.5 then
            asked = love.timer.getTime()
            C.qoadmob_cache_video_ad(kind)
        end
        return false
    end)
    report(string.format("cache %s: %s", kind, ok and "loaded" or "nothing loaded"))
    return ok
end

function ads.first(C, report)
    report("init_service: " .. tostring(C.qoadmob_init_service()))
    if not cache(C, report, "rewarded", REWARDED_UNIT) then return {} end
    cache(C, report, "interstitial", INTERSTITIAL_UNIT)

    local id = C.qoadmob_create_request_show_video_ad("rewarded")
    report(string.format("show rewarded -> request %d", id))
    local status = util.wait(C, id)
    report(string.format("rewarded request %d ended with status %d (%s)", id, status,
                         status == 0 and "reward earned" or status == 9702 and "closed early" or
                         "failed"))
    C.qoadmob_delete_request(id)

    id = C.qoadmob_create_request_show_video_ad("interstitial")
    report(string.format("show interstitial -> request %d", id))
    wait_until(function() return not C.qoadmob_has_video_ad("interstitial") end)
    report(string.format("interstitial closed; its request %d reads %d (an interstitial's " ..
                         "request stays pending)", id, C.qoadmob_get_request_status(id)))
    C.qoadmob_delete_request(id)
    return {started = true}
end

function ads.second(C, report, kept)
    if not kept.started then return nil end
    C.qoadmob_set_service_param("admob_unitid", REWARDED_UNIT)
    C.qoadmob_cache_video_ad("rewarded") -- no init: the SDK started in the first pass
    local ok = wait_until(function() return C.qoadmob_has_video_ad("rewarded") end)
    report("cache right after the restart, with no init: " ..
           (ok and "loaded: the SDK stayed started" or "nothing: LOST"))
    return ok and "survived" or "lost"
end

return ads

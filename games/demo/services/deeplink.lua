-- Universal links: the service takes the application delegate's place and keeps the last
-- link that holds the filter. Send one while the demo runs:
--     build/trelctl openurl https://trel.example/level/7
-- Started with --wait-link (build/trel --wait-link), the demo waits up to 10 seconds for one;
-- otherwise it goes on at once. After the restart the service still holds the link.
local ffi = require("ffi")
local util = require("util")

local deeplink = {name = "deeplink"}
local FILTER = "trel.example"

function deeplink.landed(C)
    return util.has(C, "qodeeplink_initialize")
end

local function wanted()
    for i = 1, type(arg) == "table" and #arg or 0 do
        if arg[i] == "--wait-link" then return true end
    end
    return false
end

function deeplink.first(C, report)
    report("initialize: " .. tostring(C.qodeeplink_initialize()) .. ", status " ..
           tostring(C.qodeeplink_get_status()))
    C.qodeeplink_set_url_filter(FILTER)
    report("filter: links that hold \"" .. FILTER .. "\"")
    if wanted() then
        report("waiting up to 10 s: build/trelctl openurl https://" .. FILTER .. "/level/7")
        local deadline = love.timer.getTime() + 10
        while C.qodeeplink_get_deep_link_epoch() == 0 and love.timer.getTime() < deadline do
            coroutine.yield()
        end
    end
    local epoch = C.qodeeplink_get_deep_link_epoch()
    if epoch == 0 then
        report("no link yet (start with --wait-link to wait for one)")
    else
        report(string.format("link: %s (at %s)", ffi.string(C.qodeeplink_get_deep_link()),
                             os.date("!%H:%M:%SZ", epoch)))
    end
    return {epoch = epoch}
end

function deeplink.second(C, report, kept)
    local epoch = C.qodeeplink_get_deep_link_epoch()
    report(string.format("status %s, link %q", tostring(C.qodeeplink_get_status()),
                         ffi.string(C.qodeeplink_get_deep_link())))
    return epoch == (kept.epoch or 0) and "survived" or "lost"
end

return deeplink

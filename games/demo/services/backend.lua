-- The app-services backend: an analytics event, the push token, remote configuration fetched
-- from the bundle's template and activated, and a dynamic link. With TREL_DEMO_CRASH=1 the
-- first pass ends the process through the crash-log function; the next run sends the report.
local ffi = require("ffi")
local util = require("util")

local backend = {name = "backend"}
local LINK = "com.example.trel.demo://google/link/?deep_link_id=" ..
             "https%3A%2F%2Fexample.com%2Fgift%3Fid%3D7"

function backend.landed(C)
    return util.has(C, "qofb_rc_create_request_sync_remote_config")
end

local function text(p)
    return p ~= nil and ffi.string(p) or "(null)"
end

function backend.first(C, report)
    report("analytics init: " .. tostring(C.qofb_a_init_service()))
    C.qofb_a_log_analytics_event("demo_started", "pass", "1")
    report("logged the event demo_started (see <device>/backend/analytics.jsonl)")
    if util.has(C, "qofb_m_get_messaging_token") then
        C.qofb_m_init_service()
        -- The token arrives from the messaging client's own thread, a little later.
        local token = text(C.qofb_m_get_messaging_token())
        for _ = 1, 120 do
            if token ~= "" then break end
            coroutine.yield()
            token = text(C.qofb_m_get_messaging_token())
        end
        report("push token: " .. token)
    end
    C.qofb_set_service_param("firebase_rc_debug_on", "true")
    C.qofb_rc_init_service()
    local id = C.qofb_rc_create_request_sync_remote_config()
    local status = util.wait(C, id)
    report(string.format("remote config sync: request %d ended with status %d", id, status))
    C.qofb_delete_request(id)
    -- The request ends once activation has started, not when it has finished: wait (at most
    -- 10 s) for the activated values to show. A slow disk makes activation take many frames.
    local deadline = love.timer.getTime() + 10
    while status == 0 and text(C.qofb_rc_get_remote_config_keys()) == "" and
        love.timer.getTime() < deadline do
        coroutine.yield()
    end
    report("keys: " .. text(C.qofb_rc_get_remote_config_keys()))
    local welcome = text(C.qofb_rc_get_remote_config_string("welcome_text"))
    report("welcome_text: " .. welcome)
    C.qofb_dl_init_service()
    report("dynamic link check: " .. tostring(C.qofb_dl_check_link(LINK)) .. ", link " ..
           text(C.qofb_dl_get_deep_link()))
    if os.getenv("TREL_DEMO_CRASH") == "1" then
        report("crashing on purpose through qofb_a_log_and_crash")
        io.stdout:flush()
        C.qofb_a_log_and_crash("the demo was asked to crash")
    end
    return {welcome = welcome}
end

function backend.second(C, report, kept)
    local welcome = text(C.qofb_rc_get_remote_config_string("welcome_text"))
    local same = welcome == kept.welcome
    report("welcome_text after the restart: " .. welcome .. ": " .. (same and "survived" or "LOST"))
    return same and "survived" or "lost"
end

return backend

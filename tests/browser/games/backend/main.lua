-- The game the backend's browser test drives. It takes its orders as universal links
-- (https://trel-backend.example/<order>/<argument>) and says what it sees on standard output,
-- one line each, for the test to follow.
--   /event/<name>[/<key>/<value>]   an analytics event, with one parameter or none
--   /sync                           the remote configuration synced; then its values said
--   /messaging                      push messaging set up (the notification prompt comes)
--   /crash/<message>                ends the process through the crash log
--   /segv                           ends it by SIGSEGV: a null pointer passed on to ffi.string
--   /quit                           ends the game
local C = require("trel_ffi")
local ffi = require("ffi")

local link_orders = require("link_orders")
local say = link_orders.say

assert(C.qodeeplink_initialize(), "deep link init")
C.qodeeplink_set_url_filter("trel-backend")
-- Every fetch reads the template again: the test changes nothing between two, but a person
-- trying the page may.
C.qofb_set_service_param("firebase_rc_debug_on", "1")
assert(C.qofb_a_init_service(), "analytics init")
assert(C.qofb_rc_init_service(), "remote config init")

local syncs = {}
local function values()
    local keys = C.qofb_rc_get_remote_config_keys()
    local text = keys ~= nil and ffi.string(keys) or ""
    local out = {}
    for key in text:gmatch("([^,]+),") do
        out[#out + 1] = key .. "=" .. ffi.string(C.qofb_rc_get_remote_config_string(key))
    end
    table.sort(out)
    return table.concat(out, ";")
end

local orders = {
    event = function(argument)
        local name, key, value = argument:match("^([^/]+)/([^/]+)/(.*)$")
        if name then
            C.qofb_a_log_analytics_event(name, key, value)
        else
            C.qofb_a_log_analytics_event(argument, nil, nil)
        end
    end,
    sync = function()
        local id = C.qofb_rc_create_request_sync_remote_config()
        say("game: rc sync requested " .. id)
        syncs[id] = true
    end,
    messaging = function() assert(C.qofb_m_init_service(), "messaging init") end,
    crash = function(message) C.qofb_a_log_and_crash(message) end, -- CRASH LINE crash
    segv = function()
        local text = ffi.string(ffi.cast("const char *", nil)) -- CRASH LINE segv
        say(text)
    end,
    quit = function() os.exit(0) end,
}

local last_values = nil
say("game: started")

local take_orders = link_orders.taker("trel-backend.example", orders)

function love.update()
    for id in pairs(syncs) do
        local status = C.qofb_get_request_status(id)
        if status ~= 1 then
            say("game: rc sync ended " .. status)
            C.qofb_delete_request(id)
            syncs[id] = nil
        end
    end
    -- The activation is started when the sync ends; the values are said once they change.
    local now_values = values()
    if now_values ~= "" and now_values ~= (last_values or "") then
        last_values = now_values
        say("game: rc values " .. now_values)
    end
    take_orders()
end

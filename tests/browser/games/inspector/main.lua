-- The game the inspector's browser test drives: it asks for consent (the profile leaves the
-- form manual, so the form waits for a person on the inspector page), keeps the universal
-- links that pass its filter, and ends when the link ".../quit" arrives. What it sees goes to
-- standard output, one line each, for the test to follow.
local C = require("trel_ffi")
local ffi = require("ffi")

local function say(text)
    print(text)
    io.stdout:flush()
end

assert(C.qogump_init_service(), "consent init")
C.qogump_reset_consent_status() -- the form again on every run
C.qogump_add_consent_test_geography("eea")
assert(C.qodeeplink_initialize(), "deep link init")
C.qodeeplink_set_url_filter("trel-inspector")

local sync = C.qogump_create_request_sync_consent_status()
local form = nil
local epoch, last = 0, ""
say("game: started")

function love.update()
    if sync and C.qogump_get_request_status(sync) ~= 1 then
        say("game: consent status synced " .. C.qogump_get_request_status(sync))
        C.qogump_delete_request(sync)
        sync = nil
        form = C.qogump_create_request_show_consent_form()
        say("game: consent form requested " .. form)
    end
    if form and C.qogump_get_request_status(form) ~= 1 then
        say("game: consent form ended " .. C.qogump_get_request_status(form))
        C.qogump_delete_request(form)
        form = nil
    end
    local now = C.qodeeplink_get_deep_link_epoch()
    local link = ffi.string(C.qodeeplink_get_deep_link())
    if now ~= epoch or link ~= last then
        epoch, last = now, link
        say("game: took link " .. link)
        if link:match("/quit$") then os.exit(0) end
    end
end

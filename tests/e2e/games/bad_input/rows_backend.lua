-- The bad-input rows of the app-services backend (main.lua says what a row is).
local h = require("harness")
local check, C, TEXTS, F, frames, until_true = h.check, h.C, h.TEXTS, h.F, h.frames, h.until_true
local text_is, request_ends, row, request_rows = h.text_is, h.request_ends, h.row, h.request_rows
local param_rows = h.param_rows

------------------------------------------------------------------------------------------
-- analytics, crash log, push messaging, remote configuration, dynamic links
------------------------------------------------------------------------------------------
row("qofb_rc_get_remote_config_keys", "before set-up", function()
    -- The one text getter that is defined to give a null pointer: before the client exists.
    check.ok(F.qofb_rc_get_remote_config_keys() == nil, "keys before set-up are null")
end)
row("qofb_rc_get_remote_config_string", "before set-up", function()
    for _, t in ipairs(TEXTS) do
        check.ok(F.qofb_rc_get_remote_config_string(t[2]) == nil,
                 "value(" .. t[1] .. ") before set-up is null")
    end
end)
row("qofb_rc_create_request_sync_remote_config", "before set-up", function()
    -- Without a client nothing is fetched: the request stays pending until deleted.
    local id = F.qofb_rc_create_request_sync_remote_config()
    check.ok(id > 0, "a sync before set-up still gives an id")
    frames(20)
    check.eq(C.qofb_get_request_status(id), 1, "and stays pending")
    C.qofb_delete_request(id)
end)
row("qofb_m_get_messaging_token", "before set-up", function()
    text_is(F.qofb_m_get_messaging_token(), "", "token before any report")
end)
row("qofb_dl_get_deep_link", "before any link", function()
    text_is(F.qofb_dl_get_deep_link(), "", "dynamic link before any")
end)
row("qofb_cr_set_collection", "before initialise", function()
    check.eq(F.qofb_cr_set_collection(false), nil, "collection off")
    check.eq(F.qofb_cr_set_collection(true), nil, "collection on")
end)
param_rows("qofb_set_service_param")
row("qofb_initialize", "called twice", function()
    check.eq(F.qofb_initialize(), true, "qofb_initialize")
    check.eq(F.qofb_initialize(), true, "qofb_initialize again")
end)
request_rows("qofb")
for _, fn in ipairs({"qofb_a_init_service", "qofb_m_init_service", "qofb_rc_init_service",
                     "qofb_dl_init_service"}) do
    row(fn, "called twice", function()
        check.eq(F[fn](), true, fn)
        check.eq(F[fn](), true, fn .. " again")
    end)
end
for _, t in ipairs(TEXTS) do
    row("qofb_a_log_analytics_event", "name " .. t[1], function()
        check.eq(F.qofb_a_log_analytics_event(t[2], "level", "3"), nil, "event(" .. t[1] .. ")")
    end)
    row("qofb_a_log_analytics_event", "parameter name " .. t[1], function()
        check.eq(F.qofb_a_log_analytics_event("e2e_bad", t[2], "3"), nil,
                 "event(parameter " .. t[1] .. ")")
    end)
    row("qofb_a_log_analytics_event", "parameter value " .. t[1], function()
        check.eq(F.qofb_a_log_analytics_event("e2e_bad", "level", t[2]), nil,
                 "event(value " .. t[1] .. ")")
    end)
    row("qofb_rc_get_remote_config_string", t[1], function()
        text_is(F.qofb_rc_get_remote_config_string(t[2]), "", "value(" .. t[1] .. ")")
    end)
    row("qofb_dl_check_link", t[1], function()
        check.eq(F.qofb_dl_check_link(t[2]), false, "check link(" .. t[1] .. ")")
        text_is(C.qofb_dl_get_deep_link(), "", "no dynamic link came of " .. t[1])
    end)
end
-- What the events above left in the device's analytics record: an event only where the
-- name is a usable text; a parameter only where its name and value are (none for a null
-- name, none at all for a value that is null or not UTF-8).
row("qofb_a_log_analytics_event", "what the bad ones recorded", function()
    F.qofb_a_log_analytics_event("e2e_marker", nil, nil)
    local file = os.getenv("TREL_DEVICE") .. "/backend/analytics.jsonl"
    local text = ""
    check.ok(until_true(function()
        local f = io.open(file)
        if f then
            text = f:read("*a")
            f:close()
        end
        return text:find('"name":"e2e_marker"', 1, true) ~= nil
    end), "the marker event is recorded")
    local bad, withLevel, other = 0, 0, 0
    for line in text:gmatch("[^\n]+") do
        if line:find('"name":"e2e_bad"', 1, true) then
            bad = bad + 1
            if line:find('"level"', 1, true) then withLevel = withLevel + 1 end
        elseif line:find('"name":""', 1, true) or line:find("xxxxxxxx", 1, true) or
               line:find('"level":"3"', 1, true) then
            other = other + 1
        end
    end
    -- parameter name nil, "" and 1 MB (dropped), value "" and 1 MB (dropped)
    check.eq(bad, 5, "events of the bad parameters recorded")
    check.eq(withLevel, 1, "one of them with its parameter (the empty value)")
    check.eq(other, 0, "no event of a bad name")
end)
-- A link whose escapes decode to bytes that are not UTF-8 carries no link: the last dynamic
-- link is a text the scripts can read as UTF-8, always.
for _, case in ipairs({{"escapes not UTF-8", "game://x?deep_link_id=https%3A%2F%2Fa.example%2F%FF%FE"},
                       {"escaped surrogate", "https://x.page.link/?link=https%3A%2F%2F%ED%A0%80.example%2F"},
                       {"escaped NUL", "game://x?deep_link_id=https%3A%2F%2Fa.example%2F%00x"}}) do
    row("qofb_dl_check_link", case[1], function()
        check.eq(F.qofb_dl_check_link(case[2]), false, "check link(" .. case[1] .. ")")
        text_is(C.qofb_dl_get_deep_link(), "", "no dynamic link came of " .. case[1])
    end)
end
row("qofb_rc_get_remote_config_keys", "before a fetch", function()
    text_is(F.qofb_rc_get_remote_config_keys(),
            function(s) return s == "" or s:sub(-1) == "," end, "keys after set-up are a text")
end)
row("qofb_rc_create_request_sync_remote_config", "twice at once", function()
    local a = F.qofb_rc_create_request_sync_remote_config()
    local b = F.qofb_rc_create_request_sync_remote_config()
    request_ends(a, 0, "first of two remote-configuration syncs")
    request_ends(b, 0, "second of two remote-configuration syncs")
end)
row("qofb_m_get_messaging_token", "after set-up", function()
    text_is(F.qofb_m_get_messaging_token(), function() return true end, "token after set-up")
end)

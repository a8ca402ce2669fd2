-- The bad-input rows of cloud save slots and deep links (main.lua says what a row is).
local h = require("harness")
local ffi, check, C, INT_MAX, INT_MIN = h.ffi, h.check, h.C, h.INT_MAX, h.INT_MIN
local NOT_UTF8, LONG, TEXTS, F, text_is = h.NOT_UTF8, h.LONG, h.TEXTS, h.F, h.text_is
local request_ends, row, request_rows, deliver = h.request_ends, h.row, h.request_rows, h.deliver
local links_delivered = h.links_delivered

------------------------------------------------------------------------------------------
-- cloud save slots
------------------------------------------------------------------------------------------
row("qocloud_get_last_sync", "before anything", function()
    check.eq(F.qocloud_get_last_sync(), 0, "last sync before any")
end)
row("qocloud_get_status", "before initialise", function()
    check.eq(F.qocloud_get_status(), false, "cloud status before initialise")
end)
row("qocloud_shutdown", "before initialise", function()
    check.eq(F.qocloud_shutdown(), nil, "cloud shutdown returns")
    check.eq(C.qocloud_get_status(), false, "still unavailable")
end)
row("qocloud_do_signin", "before initialise", function()
    F.qocloud_do_signin()
    check.eq(C.qocloud_get_status(), false, "signin changes nothing")
end)
row("qocloud_do_signout", "before initialise", function()
    F.qocloud_do_signout()
    check.eq(C.qocloud_get_status(), false, "signout changes nothing")
end)
row("qocloud_initialize", "called twice", function()
    check.eq(F.qocloud_initialize(), true, "qocloud_initialize")
    check.eq(F.qocloud_initialize(), true, "qocloud_initialize again")
    check.eq(C.qocloud_get_status(), true, "available")
    C.qocloud_do_signout()
    C.qocloud_do_signin()
    check.eq(C.qocloud_get_status(), true, "signin and signout change nothing")
end)
request_rows("qocloud")

for _, t in ipairs(TEXTS) do
    row("qocloud_get_cached_file", "name " .. t[1], function()
        text_is(F.qocloud_get_cached_file(t[2]), "", "cached file(" .. t[1] .. ")")
    end)
end
-- Names and texts that are not UTF-8 (or none) are refused; any other text is a key the
-- store takes or silently refuses (over its limits), as the platform's does.
local NAME_ANSWER = {["nil"] = -1, ["not UTF-8"] = -1, ["empty"] = 0, ["1 MB"] = 0}
for _, t in ipairs(TEXTS) do
    row("qocloud_create_request_delete_file", "name " .. t[1], function()
        local id = F.qocloud_create_request_delete_file(t[2])
        if NAME_ANSWER[t[1]] == -1 then
            check.eq(id, -1, "delete file(" .. t[1] .. ")")
        else
            request_ends(id, NAME_ANSWER[t[1]], "delete file(" .. t[1] .. ")")
        end
    end)
    row("qocloud_create_request_push_slot", "name " .. t[1], function()
        local id = F.qocloud_create_request_push_slot(t[2], 0, "text", false)
        if NAME_ANSWER[t[1]] == -1 then
            check.eq(id, -1, "push slot(name " .. t[1] .. ")")
        else
            request_ends(id, NAME_ANSWER[t[1]], "push slot(name " .. t[1] .. ")")
        end
    end)
    row("qocloud_create_request_push_slot", "text " .. t[1], function()
        request_ends(C.qocloud_create_request_push_slot("e2e_bad_slot", 0, "before", false), 0,
                     "push slot(a good text first)")
        local id = F.qocloud_create_request_push_slot("e2e_bad_slot", 0, t[2], true)
        if NAME_ANSWER[t[1]] == -1 then
            check.eq(id, -1, "push slot(text " .. t[1] .. ")")
        else
            request_ends(id, NAME_ANSWER[t[1]], "push slot(text " .. t[1] .. ")")
        end
        -- What the store holds now: the empty text replaces the slot; a text over the
        -- store's limits is refused without a word and the slot keeps its value.
        request_ends(C.qocloud_create_request_sync_slots("e2e_bad_slot", ""), 0, "sync the slot")
        text_is(C.qocloud_get_cached_file("e2e_bad_slot"), t[1] == "empty" and "" or "before",
                "the slot after push slot(text " .. t[1] .. ")")
    end)
end
for _, n in ipairs({{"2^31-1", INT_MAX}, {"-2^31", INT_MIN}, {"-1", -1}}) do
    row("qocloud_create_request_push_slot", "slot number " .. n[1], function()
        request_ends(F.qocloud_create_request_push_slot("e2e_bad_slot", n[2], "t", false), 0,
                     "push slot(number " .. n[1] .. ")")
    end)
end
-- A null list is an empty one; one that is not UTF-8 names no key.
local LIST_ANSWER = {["nil"] = 0, ["not UTF-8"] = -1, ["empty"] = 0, ["1 MB"] = 0}
for _, t in ipairs(TEXTS) do
    for side = 1, 2 do
        row("qocloud_create_request_sync_slots", (side == 1 and "slots " or "legacy ") .. t[1],
            function()
                local what = "sync slots(" .. (side == 1 and "slots " or "legacy ") .. t[1] .. ")"
                local id = side == 1 and F.qocloud_create_request_sync_slots(t[2], "") or
                           F.qocloud_create_request_sync_slots("", t[2])
                if LIST_ANSWER[t[1]] == -1 then
                    check.eq(id, -1, what)
                else
                    request_ends(id, 0, what)
                end
            end)
    end
end

------------------------------------------------------------------------------------------
-- deep links
------------------------------------------------------------------------------------------
row("qodeeplink_get_status", "before initialise", function()
    check.eq(F.qodeeplink_get_status(), false, "deep-link status before initialise")
end)
row("qodeeplink_shutdown", "before initialise", function()
    check.eq(F.qodeeplink_shutdown(), nil, "deep-link shutdown returns")
    check.eq(C.qodeeplink_get_status(), false, "still unavailable")
end)
row("qodeeplink_get_deep_link", "before any link", function()
    text_is(F.qodeeplink_get_deep_link(), "", "deep link before any")
end)
row("qodeeplink_get_deep_link_epoch", "before any link", function()
    check.eq(F.qodeeplink_get_deep_link_epoch(), 0, "epoch before any link")
end)
row("qodeeplink_initialize", "called twice", function()
    check.eq(F.qodeeplink_initialize(), true, "qodeeplink_initialize")
    check.eq(F.qodeeplink_initialize(), true, "qodeeplink_initialize again")
    check.eq(C.qodeeplink_get_status(), true, "available")
end)


-- The filter: none and one that is not UTF-8 are the empty filter, which takes every link;
-- a very long one is a text no link holds.
for _, case in ipairs({{"1 MB", LONG, false}, {"nil", nil, true}, {"not UTF-8", NOT_UTF8, true},
                       {"empty", "", true}}) do
    row("qodeeplink_set_url_filter", case[1], function()
        check.eq(F.qodeeplink_set_url_filter(case[2]), nil, "set filter(" .. case[1] .. ")")
        local url = "https://trel-e2e.example/bad-input/" .. links_delivered()
        check.eq(deliver(url), case[3], "a link after the filter " .. case[1])
        if case[3] then
            text_is(C.qodeeplink_get_deep_link(), url, "the link kept")
            check.ok(C.qodeeplink_get_deep_link_epoch() > 0, "the link's time kept")
        else
            check.ok(ffi.string(C.qodeeplink_get_deep_link()) ~= url, "the link refused")
        end
    end)
end

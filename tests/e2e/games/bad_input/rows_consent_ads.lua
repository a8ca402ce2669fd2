-- The bad-input rows of privacy consent and video ads (main.lua says what a row is).
local h = require("harness")
local check, C, NOT_UTF8, LONG, TEXTS = h.check, h.C, h.NOT_UTF8, h.LONG, h.TEXTS
local TEXT_FAMILY, F, frames, until_true = h.TEXT_FAMILY, h.F, h.frames, h.until_true
local request_ends, row, request_rows = h.request_ends, h.row, h.request_rows
local param_rows = h.param_rows

------------------------------------------------------------------------------------------
-- privacy consent
------------------------------------------------------------------------------------------
row("qogump_get_consent_status", "before initialise", function()
    check.eq(F.qogump_get_consent_status(), -1, "consent status before initialise")
end)
row("qogump_reset_consent_status", "before initialise", function()
    check.eq(F.qogump_reset_consent_status(), nil, "reset returns")
    check.eq(C.qogump_get_consent_status(), -1, "reset before initialise changes nothing")
end)
row("qogump_create_request_show_consent_form", "before the status is known", function()
    check.eq(F.qogump_create_request_show_consent_form(), -1, "consent form before an update")
end)
row("qogump_create_request_show_consent_options", "before the status is known", function()
    -- A request all the same; no options form is required before an update.
    request_ends(F.qogump_create_request_show_consent_options(), 9803, "options before an update")
end)
row("qogump_create_request_sync_consent_status", "before initialise", function()
    -- The update runs all the same; the status stays unknown to the scripts until then.
    request_ends(F.qogump_create_request_sync_consent_status(), 0, "consent update before init")
    check.eq(C.qogump_get_consent_status(), -1, "consent status still -1 before initialise")
end)
param_rows("qogump_set_service_param")
row("qogump_init_service", "called twice", function()
    check.eq(F.qogump_init_service(), true, "qogump_init_service")
    check.eq(F.qogump_init_service(), true, "qogump_init_service again")
end)
request_rows("qogump")
-- Test settings are taken byte for byte; none changes nothing; an update still succeeds.
for _, fn in ipairs({"qogump_add_consent_test_device", "qogump_add_consent_test_geography"}) do
    for _, t in ipairs({TEXTS[1], TEXTS[2], TEXTS[3], TEXTS[4], {"no geography", "mars"}}) do
        row(fn, t[1], function()
            check.eq(F[fn](t[2]), nil, fn .. "(" .. t[1] .. ")")
            request_ends(C.qogump_create_request_sync_consent_status(), 0,
                         "an update after " .. fn .. "(" .. t[1] .. ")")
        end)
    end
end
row("qogump_create_request_sync_consent_status", "after bad test settings", function()
    request_ends(F.qogump_create_request_sync_consent_status(), 0, "consent update")
    local status = C.qogump_get_consent_status()
    check.ok(status >= 0 and status <= 3, "a consent status after the update: " .. status)
end)

------------------------------------------------------------------------------------------
-- video ads
------------------------------------------------------------------------------------------
for _, t in ipairs(TEXTS) do
    row("qoadmob_has_video_ad", t[1] .. " before the start", function()
        check.eq(F.qoadmob_has_video_ad(t[2]), false, "has ad(" .. t[1] .. ") before the start")
    end)
    row("qoadmob_create_request_show_video_ad", t[1] .. " before the start", function()
        check.eq(F.qoadmob_create_request_show_video_ad(t[2]), -1,
                 "show ad(" .. t[1] .. ") before the start")
    end)
    row("qoadmob_cache_video_ad", t[1] .. " before the start", function()
        check.eq(F.qoadmob_cache_video_ad(t[2]), nil, "cache ad(" .. t[1] .. ") before the start")
    end)
end
param_rows("qoadmob_set_service_param")
row("qoadmob_init_service", "called twice", function()
    C.qoadmob_set_service_param("admob_unitid", "ca-app-pub-3940256099942544/4411468910")
    check.eq(F.qoadmob_init_service(), true, "qoadmob_init_service")
    check.eq(F.qoadmob_init_service(), true, "qoadmob_init_service again")
    -- Started once the tracking answer is in: the cache takes a kind from then on.
    check.ok(until_true(function()
        C.qoadmob_cache_video_ad("interstitial")
        frames(20)
        return C.qoadmob_has_video_ad("interstitial")
    end, 500), "the ads SDK started")
    C.qoadmob_set_service_param("admob_unitid", "ca-app-pub-3940256099942544/1712485313")
end)
request_rows("qoadmob")
-- None: no kind at all. Any other text, not UTF-8 included, is a rewarded ad's kind.
for _, t in ipairs(TEXTS) do
    local kind = TEXT_FAMILY[t[1]]
    row("qoadmob_has_video_ad", t[1], function()
        local want = kind ~= "nil" and C.qoadmob_has_video_ad("rewarded")
        check.eq(F.qoadmob_has_video_ad(t[2]), want, "has ad(" .. t[1] .. ")")
    end)
    row("qoadmob_create_request_show_video_ad", t[1] .. " with no rewarded ad", function()
        check.eq(C.qoadmob_has_video_ad("rewarded"), false, "no rewarded ad yet")
        check.eq(F.qoadmob_create_request_show_video_ad(t[2]), -1, "show ad(" .. t[1] .. ")")
    end)
end
row("qoadmob_cache_video_ad", "nil", function()
    check.eq(F.qoadmob_cache_video_ad(nil), nil, "cache ad(nil)")
    frames(20)
    check.eq(C.qoadmob_has_video_ad("rewarded"), false, "no ad cached for nil")
end)
row("qoadmob_cache_video_ad", "not UTF-8", function()
    F.qoadmob_cache_video_ad(NOT_UTF8)
    check.ok(until_true(function() return C.qoadmob_has_video_ad("rewarded") end, 2000),
             "a kind that is not UTF-8 caches a rewarded ad")
    check.eq(C.qoadmob_has_video_ad(NOT_UTF8), true, "has ad(not UTF-8) is the rewarded one")
end)
row("qoadmob_cache_video_ad", "1 MB", function()
    F.qoadmob_cache_video_ad(LONG)
    check.ok(until_true(function() return C.qoadmob_has_video_ad("rewarded") end, 2000),
             "a 1 MB kind caches a rewarded ad")
    check.eq(C.qoadmob_has_video_ad(LONG), true, "has ad(1 MB) is the rewarded one")
end)

-- The bad-input rows of the game centre and the store (main.lua says what a row is).
local h = require("harness")
local check, C, INT_MAX, INT_MIN, NOT_UTF8 = h.check, h.C, h.INT_MAX, h.INT_MIN, h.NOT_UTF8
local LONG, TEXTS, F, frames, until_true = h.LONG, h.TEXTS, h.F, h.frames, h.until_true
local text_is, request_ends, row, request_rows = h.text_is, h.request_ends, h.row, h.request_rows
local param_rows = h.param_rows

------------------------------------------------------------------------------------------
-- game centre
------------------------------------------------------------------------------------------
row("gkw_get_status", "before initialise", function()
    check.eq(F.gkw_get_status(), 0, "not signed in before initialise")
end)
row("gkw_ach_get_cached", "before any sync", function()
    text_is(F.gkw_ach_get_cached(), "", "achievements before any sync")
end)
row("gkw_shutdown", "before initialise", function()
    check.eq(F.gkw_shutdown(), nil, "gkw_shutdown does nothing")
    check.eq(C.gkw_get_status(), 0, "still not signed in")
end)
row("gkw_create_request_ach_sync", "before initialise", function()
    -- Nobody is signed in: the game centre refuses the load.
    request_ends(F.gkw_create_request_ach_sync(), 9101, "achievement sync before sign-in")
end)
row("gkw_initialize", "called twice", function()
    check.eq(F.gkw_initialize(), true, "gkw_initialize")
    check.eq(F.gkw_initialize(), true, "gkw_initialize again")
    -- The profile signs the player in: the sign-in ends whatever the second call did.
    check.ok(until_true(function() return C.gkw_get_status() == 1 end), "signed in")
end)
request_rows("gkw")
-- Always true: an identifier the game centre does not know (none among them) is logged.
for _, t in ipairs(TEXTS) do
    row("gkw_ach_unlock", t[1], function()
        check.eq(F.gkw_ach_unlock(t[2]), true, "unlock(" .. t[1] .. ")")
    end)
end
row("gkw_ach_reset_all", "nothing unlocked", function()
    check.eq(F.gkw_ach_reset_all(), true, "reset all")
end)
row("gkw_create_request_ach_sync", "after bad unlocks", function()
    request_ends(F.gkw_create_request_ach_sync(), 0, "achievement sync")
    text_is(C.gkw_ach_get_cached(), "", "no achievement came of the bad identifiers")
end)
row("gkw_ach_show", "called twice", function()
    check.eq(F.gkw_ach_show(), nil, "show achievements")
    check.eq(F.gkw_ach_show(), nil, "show achievements again, the first still up")
    frames(30)
end)
for _, t in ipairs(TEXTS) do
    for _, score in ipairs({{"0", 0}, {"2^31-1", INT_MAX}, {"-2^31", INT_MIN}}) do
        row("gkw_lb_submit_score", t[1] .. ", " .. score[1], function()
            check.eq(F.gkw_lb_submit_score(t[2], score[2]), nil,
                     "submit score(" .. t[1] .. ", " .. score[1] .. ")")
        end)
    end
    row("gkw_lb_show_board", t[1], function()
        check.eq(F.gkw_lb_show_board(t[2]), nil, "show board(" .. t[1] .. ")")
        frames(30) -- the profile answers the screen
    end)
end

------------------------------------------------------------------------------------------
-- store
------------------------------------------------------------------------------------------
row("skw_get_status", "before initialise", function()
    check.eq(F.skw_get_status(), false, "store status before initialise")
end)
row("skw_shutdown", "before initialise", function()
    check.eq(F.skw_shutdown(), nil, "store shutdown returns")
    check.eq(C.skw_get_status(), false, "still not initialised")
end)
row("skw_can_make_payments", "before initialise", function()
    check.eq(F.skw_can_make_payments(), true, "the device may pay, initialised or not")
end)
row("skw_get_cached_products", "before any sync", function()
    text_is(F.skw_get_cached_products(), "", "catalogue before any sync")
end)
row("skw_pop_purchased_skus", "nothing bought", function()
    text_is(F.skw_pop_purchased_skus(), "", "pop with nothing bought")
end)
row("skw_create_request_restore_purchases", "before initialise", function()
    -- Its outcome reaches the store only through the observer that initialising registers:
    -- until then the request stays pending, and deleting it is all the scripts can do.
    local id = F.skw_create_request_restore_purchases()
    check.ok(id > 0, "restore before initialise gives an id")
    frames(30)
    check.eq(C.skw_get_request_status(id), 1, "and stays pending")
    C.skw_delete_request(id)
end)
param_rows("skw_set_service_param")
row("skw_initialize", "called twice", function()
    check.eq(F.skw_initialize(), true, "skw_initialize")
    check.eq(F.skw_initialize(), true, "skw_initialize again")
    check.eq(C.skw_get_status(), true, "initialised")
end)
request_rows("skw")
-- None or not UTF-8: no request. Any other list: a request for the products it names,
-- which ends done with an empty catalogue (the store knows none of them).
for _, case in ipairs({{"nil", nil, -1}, {"not UTF-8", NOT_UTF8, -1}, {"empty", "", 0},
                       {"1 MB", LONG, 0}, {"separators", string.rep(";", 10000), 0}}) do
    row("skw_create_request_sync_products", case[1], function()
        local id = F.skw_create_request_sync_products(case[2])
        if case[3] == -1 then
            check.eq(id, -1, "sync products(" .. case[1] .. ")")
        else
            request_ends(id, 0, "sync products(" .. case[1] .. ")")
            text_is(C.skw_get_cached_products(), "", "no catalogue of " .. case[1])
        end
    end)
end
-- Nothing to buy for any of them: no request.
for _, t in ipairs(TEXTS) do
    row("skw_create_request_purchase_product", t[1], function()
        check.eq(F.skw_create_request_purchase_product(t[2]), -1, "purchase(" .. t[1] .. ")")
    end)
end
row("skw_create_request_restore_purchases", "nothing bought", function()
    request_ends(F.skw_create_request_restore_purchases(), 0, "restore with nothing bought")
    text_is(C.skw_pop_purchased_skus(), "", "nothing restored")
end)
-- The amount: none or not UTF-8 gives ""; any other text is made a decimal, which is "NaN"
-- when the text is no number (infinities and NaN included); a decimal has no negative zero.
local function is_price(s) return s:find("1.50", 1, true) ~= nil end
for _, case in ipairs({{"nil", nil, ""}, {"not UTF-8", NOT_UTF8, ""}, {"empty", "", "NaN"},
                       {"1 MB", LONG, "NaN"}, {"1 MB of digits", string.rep("9", 1024 * 1024), "NaN"},
                       {"NaN", "NaN", "NaN"}, {"inf", "inf", "NaN"}, {"-inf", "-inf", "NaN"},
                       {"1e400", "1e400", "NaN"}, {"-0", "-0", "$0.00"}}) do
    row("skw_get_formatted_currency", "amount " .. case[1], function()
        text_is(F.skw_get_formatted_currency(case[2], "en_US"), case[3],
                "currency(amount " .. case[1] .. ")")
    end)
end
-- The locale: none or not UTF-8 gives ""; any other text is a locale to the platform, which
-- makes one of any identifier (the root locale at worst) and formats the amount.
for _, case in ipairs({{"nil", nil, ""}, {"not UTF-8", NOT_UTF8, ""}, {"empty", "", is_price},
                       {"1 MB", LONG, is_price}, {"no locale", "zz_ZZ@currency=QQQ", is_price}}) do
    row("skw_get_formatted_currency", "locale " .. case[1], function()
        text_is(F.skw_get_formatted_currency("1.5", case[2]), case[3],
                "currency(locale " .. case[1] .. ")")
    end)
end
row("skw_request_review", "twice in a row", function()
    check.eq(F.skw_request_review(), nil, "request review")
    check.eq(F.skw_request_review(), nil, "request review again")
    frames(30)
end)

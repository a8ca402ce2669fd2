-- Bad input through the FFI: one table, one row per (function, bad input), for every exported
-- function but qofb_a_log_and_crash (whose job is to end the process). Each row calls its
-- function with the bad input of its family and checks the answer: the neutral one (false, -1
-- in place of an id, the empty text and never null, 0), or the defined answer where the
-- function has one for that input (a bounded length, a request that ends with its service's
-- error code, "NaN" for an amount that is no number). Every row must return for the game to
-- reach the next; after the table, one good call per family shows the services still work.
-- No function takes a double: NaN and the infinities go in where a number is a text (the
-- amount of a price).
--
-- The runner gives: E2E_API_NAMES, the functions of the API list that need rows (the game
-- fails when one has none); E2E_HTTP_URL, a local plain-HTTP server; E2E_CLOSED_PORT; and
-- E2E_TRELCTL, to deliver universal links to this process. The game prints one line
-- "bad-input rows: name=count ..." that the runner checks against the API list itself.
local h = require("harness")
local ffi, check, C, HTTP_URL, calls, frames = h.ffi, h.check, h.C, h.HTTP_URL, h.calls, h.frames
local await, text_is, rows, deliver = h.await, h.text_is, h.rows, h.deliver

-- The rows, family by family, in this order.
require("rows_host_https")
require("rows_cloud_links")
require("rows_gamecenter_store")
require("rows_consent_ads")
require("rows_backend")

------------------------------------------------------------------------------------------
-- Good calls: the process goes on, and every service still works.
------------------------------------------------------------------------------------------
local function good_calls()
    local b = ffi.new("char[64]")
    local n = tonumber(C.trel_get_device_model(b, 63))
    check.eq(ffi.string(b, n), os.getenv("E2E_MODEL"), "good: device model")
    n = tonumber(C.trel_get_current_locale(b, 63))
    check.eq(ffi.string(b, n), os.getenv("E2E_LOCALE"), "good: locale")

    local id = C.qohttps_create_request_https("", HTTP_URL, "X-E2E: yes\n")
    check.eq(await(id), 0, "good: an HTTP request")
    check.eq(C.qohttps_get_https_response_code(id), 200, "good: its code")
    local length = ffi.new("size_t[1]")
    local body = C.qohttps_get_https_response_data(id, length)
    check.eq(ffi.string(body, length[0]), "bad-input e2e: X-E2E=yes", "good: its body")
    C.qohttps_delete_request(id)

    id = C.qocloud_create_request_push_slot("e2e_slot", 0, "kept", false)
    check.eq(await(id), 0, "good: a cloud push")
    C.qocloud_delete_request(id)
    id = C.qocloud_create_request_sync_slots("e2e_slot", "")
    check.eq(await(id), 0, "good: a cloud sync")
    C.qocloud_delete_request(id)
    text_is(C.qocloud_get_cached_file("e2e_slot"), "kept", "good: the slot read back")
    check.ok(C.qocloud_get_last_sync() > 0, "good: a sync time")

    C.qodeeplink_set_url_filter("trel-e2e")
    local url = "https://trel-e2e.example/good"
    check.eq(deliver(url), true, "good: a deep link")
    text_is(C.qodeeplink_get_deep_link(), url, "good: the deep link kept")

    id = C.gkw_create_request_ach_sync()
    check.eq(await(id), 0, "good: an achievement sync")
    C.gkw_delete_request(id)
    check.eq(C.gkw_get_status(), 1, "good: still signed in")

    id = C.skw_create_request_sync_products("com.trel.demo.coins100;com.trel.demo.noads")
    check.eq(await(id), 0, "good: a product sync")
    C.skw_delete_request(id)
    text_is(C.skw_get_cached_products(),
            function(s) return s:find("com.trel.demo.coins100;", 1, true) ~= nil end,
            "good: the catalogue")
    id = C.skw_create_request_purchase_product("com.trel.demo.coins100")
    check.eq(await(id), 0, "good: a purchase")
    C.skw_delete_request(id)
    text_is(C.skw_pop_purchased_skus(), "com.trel.demo.coins100:purchased;", "good: the pop")
    text_is(C.skw_get_formatted_currency("0.99", "en_US"), "$0.99", "good: a price")

    id = C.qogump_create_request_sync_consent_status()
    check.eq(await(id), 0, "good: a consent update")
    C.qogump_delete_request(id)

    check.eq(C.qoadmob_has_video_ad("rewarded"), true, "good: a rewarded ad is cached")
    id = C.qoadmob_create_request_show_video_ad("rewarded")
    check.eq(await(id), 0, "good: a rewarded ad watched")
    C.qoadmob_delete_request(id)

    local gift = "https://trel-e2e.example/gift"
    check.eq(C.qofb_dl_check_link("game://x?deep_link_id=https%3A%2F%2Ftrel-e2e.example%2Fgift"),
             true, "good: a dynamic link")
    text_is(C.qofb_dl_get_deep_link(), gift, "good: the dynamic link kept")

    id = C.qofb_rc_create_request_sync_remote_config()
    check.eq(await(id), 0, "good: a remote-configuration sync")
    C.qofb_delete_request(id)
    text_is(C.qofb_rc_get_remote_config_string("welcome_text"), "Welcome, adventurer",
            "good: a remote value")
    text_is(C.qofb_rc_get_remote_config_keys(),
            function(s) return s:find("welcome_text,", 1, true) ~= nil end, "good: the keys")
end

------------------------------------------------------------------------------------------
-- Run
------------------------------------------------------------------------------------------
local function script()
    local rowsPer = {}
    for i, r in ipairs(rows) do
        local before = calls[r.name] or 0
        r.run()
        if check.ok((calls[r.name] or 0) > before,
                    "row " .. i .. " (" .. r.name .. ", " .. r.what .. ") calls its function") then
            rowsPer[r.name] = (rowsPer[r.name] or 0) + 1
        end
        frames(1)
    end
    -- The functions named by the runner, from the API list: each must have had a row.
    local wanted = os.getenv("E2E_API_NAMES") or ""
    local count = 0
    for name in wanted:gmatch("[%w_]+") do
        count = count + 1
        check.ok(rowsPer[name] ~= nil, name .. " has a bad-input row")
    end
    check.ok(count > 0, "the runner named the functions to cover")
    local names = {}
    for name, n in pairs(rowsPer) do names[#names + 1] = name .. "=" .. n end
    table.sort(names)
    print("bad-input rows: " .. table.concat(names, " "))
    print(#rows .. " rows")
    good_calls()
end

local co = coroutine.create(script)

function love.update()
    local ok, err = coroutine.resume(co)
    if not ok then error(debug.traceback(co, err), 0) end
    if coroutine.status(co) == "dead" then check.finish() end
end

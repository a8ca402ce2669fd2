-- The game the services' browser test drives. It takes its orders as universal links
-- (https://trel-services.example/<order>/<argument>), so the test changes the device's state
-- through the game as a player would, and says what it sees on standard output, one line
-- each, for the test to follow.
--   /sync-products            the catalogue synced again
--   /buy/<product>            a purchase request
--   /review                   the rating prompt asked for
--   /unlock/<achievement>     an achievement unlocked
--   /score/<board>/<n>        a score reported
--   /sync-achievements        the player's achievements loaded
--   /cache-rewarded           a rewarded ad loaded
--   /show-rewarded            the rewarded ad shown
--   /consent                  the consent status synced (as in the EEA), then the form
--   /messaging                push messaging set up (the notification prompt comes)
--   /quit                     ends the game
-- Every frame it pops the purchased identifiers and reports what ended.
local C = require("trel_ffi")
local ffi = require("ffi")

local link_orders = require("link_orders")
local say = link_orders.say

assert(C.qodeeplink_initialize(), "deep link init")
C.qodeeplink_set_url_filter("trel-services")
assert(C.skw_initialize(), "store init")
assert(C.gkw_initialize(), "game centre init")
C.qoadmob_set_service_param("admob_unitid", "ca-app-pub-3940256099942544/1712485313")
assert(C.qoadmob_init_service(), "ads init")

local watched = {} -- request id -> {name, get status, delete}
local function watch(name, id, status, delete)
    say("game: " .. name .. " requested " .. id)
    if id >= 0 then watched[id] = { name = name, status = status, delete = delete } end
end

local function sync_products()
    watch("products sync", C.skw_create_request_sync_products("com.trel.test.gems;com.trel.test.noads"),
          C.skw_get_request_status, C.skw_delete_request)
end
sync_products()

local orders = {
    ["sync-products"] = sync_products,
    buy = function(product)
        watch("purchase " .. product, C.skw_create_request_purchase_product(product),
              C.skw_get_request_status, C.skw_delete_request)
    end,
    review = function() C.skw_request_review() end,
    unlock = function(id) C.gkw_ach_unlock(id) end,
    score = function(argument)
        local board, n = argument:match("^(.-)/(%d+)$")
        C.gkw_lb_submit_score(board, tonumber(n))
    end,
    ["sync-achievements"] = function()
        watch("achievements sync", C.gkw_create_request_ach_sync(), C.gkw_get_request_status,
              C.gkw_delete_request)
    end,
    ["cache-rewarded"] = function() C.qoadmob_cache_video_ad("rewarded") end,
    ["show-rewarded"] = function()
        watch("show rewarded", C.qoadmob_create_request_show_video_ad("rewarded"),
              C.qoadmob_get_request_status, C.qoadmob_delete_request)
    end,
    consent = function()
        assert(C.qogump_init_service(), "consent init")
        C.qogump_add_consent_test_geography("eea")
        watch("consent sync", C.qogump_create_request_sync_consent_status(),
              C.qogump_get_request_status, C.qogump_delete_request)
    end,
    messaging = function() assert(C.qofb_m_init_service(), "messaging init") end,
    quit = function() os.exit(0) end,
}

local player, rewarded, consent = -1, nil, nil
say("game: started")

local take_orders = link_orders.taker("trel-services.example", orders)

function love.update()
    for id, w in pairs(watched) do
        local status = w.status(id)
        if status ~= 1 then
            say("game: " .. w.name .. " ended " .. status)
            if w.name == "consent sync" and status == 0 then
                watch("consent form", C.qogump_create_request_show_consent_form(),
                      C.qogump_get_request_status, C.qogump_delete_request)
            end
            if w.name == "achievements sync" and status == 0 then
                say("game: achievements cached [" .. ffi.string(C.gkw_ach_get_cached()) .. "]")
            end
            w.delete(id)
            watched[id] = nil
        end
    end
    local now_player = C.gkw_get_status()
    if now_player ~= player then
        player = now_player
        say("game: player status " .. player)
    end
    local ready = C.qoadmob_has_video_ad("rewarded")
    if ready ~= rewarded then
        rewarded = ready
        say("game: rewarded ad ready " .. tostring(ready))
    end
    local now_consent = C.qogump_get_consent_status()
    if now_consent ~= consent then
        consent = now_consent
        say("game: consent status " .. consent)
    end
    local popped = ffi.string(C.skw_pop_purchased_skus())
    if popped ~= "" then say("game: popped " .. popped) end
    take_orders()
end

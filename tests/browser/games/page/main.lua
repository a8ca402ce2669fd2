-- The game the page's browser test drives: a store with long product identifiers and a
-- monthly subscription, the tracking prompt and the rating prompt. It takes its orders as
-- universal links (https://trel-page.example/<order>/<argument>) and says what it sees on
-- standard output, one line each.
--   /buy/<product>   a purchase request (the purchase sheet answers buy)
--   /tracking        the ad SDK started: the tracking prompt comes
--   /review          the rating prompt asked for
--   /quit            ends the game
local C = require("trel_ffi")
local ffi = require("ffi")

local function say(text)
    print(text)
    io.stdout:flush()
end

assert(C.qodeeplink_initialize(), "deep link init")
C.qodeeplink_set_url_filter("trel-page")
assert(C.skw_initialize(), "store init")

local PRODUCTS = "com.example.skyhop.coins.treasure_chest;com.example.skyhop.remove_ads_forever;" ..
                 "com.example.skyhop.club.monthly"
local watched = {} -- request id -> name
local function watch(name, id)
    say("game: " .. name .. " requested " .. id)
    if id >= 0 then watched[id] = name end
end
watch("products sync", C.skw_create_request_sync_products(PRODUCTS))

local orders = {
    buy = function(product) watch("purchase " .. product, C.skw_create_request_purchase_product(product)) end,
    tracking = function() assert(C.qoadmob_init_service(), "ads init") end,
    review = function() C.skw_request_review() end,
    quit = function() os.exit(0) end,
}

local epoch, last = 0, ""
say("game: started as " .. love.filesystem.getIdentity())

function love.update()
    for id, name in pairs(watched) do
        local status = C.skw_get_request_status(id)
        if status ~= 1 then
            say("game: " .. name .. " ended " .. status)
            C.skw_delete_request(id)
            watched[id] = nil
        end
    end
    local popped = ffi.string(C.skw_pop_purchased_skus())
    if popped ~= "" then say("game: popped " .. popped) end
    local now = C.qodeeplink_get_deep_link_epoch()
    local link = ffi.string(C.qodeeplink_get_deep_link())
    if now ~= epoch or link ~= last then
        epoch, last = now, link
        local order, argument = link:match("^https://trel%-page%.example/([%w-]+)/?([^?]*)")
        if order and orders[order] then
            say("game: order " .. order .. " " .. argument)
            orders[order](argument)
        end
    end
end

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

local link_orders = require("link_orders")
local say = link_orders.say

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

say("game: started as " .. love.filesystem.getIdentity())

local take_orders = link_orders.taker("trel-page.example", orders)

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
    take_orders()
end

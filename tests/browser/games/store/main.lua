-- The game the store's browser test drives. It takes its orders as universal links
-- (https://trel-store.example/<order>/<argument>) and says what it sees on standard output,
-- one line each, for the test to follow.
--   /sync-products         the catalogue synced again (its text printed once it ends)
--   /buy/<product>         a purchase request
--   /restore               a restore request
--   /quit                  ends the game
-- Every frame it pops the purchased and restored identifiers and reports what ended.
local C = require("trel_ffi")
local ffi = require("ffi")

local PRODUCTS = "com.trel.test.gems;com.trel.test.noads;com.trel.test.club"

local link_orders = require("link_orders")
local say = link_orders.say

assert(C.qodeeplink_initialize(), "deep link init")
C.qodeeplink_set_url_filter("trel-store")
assert(C.skw_initialize(), "store init")

local watched = {} -- request id -> name
local function watch(name, id)
    say("game: " .. name .. " requested " .. id)
    if id >= 0 then watched[id] = name end
end

local orders = {
    ["sync-products"] = function() watch("products sync", C.skw_create_request_sync_products(PRODUCTS)) end,
    buy = function(product) watch("purchase " .. product, C.skw_create_request_purchase_product(product)) end,
    restore = function() watch("restore", C.skw_create_request_restore_purchases()) end,
    quit = function() os.exit(0) end,
}
orders["sync-products"]()

say("game: started")

local take_orders = link_orders.taker("trel-store.example", orders)

function love.update()
    for id, name in pairs(watched) do
        local status = C.skw_get_request_status(id)
        if status ~= 1 then
            say("game: " .. name .. " ended " .. status)
            if name == "products sync" then
                say("game: catalogue " .. ffi.string(C.skw_get_cached_products()):gsub("\n", "|"))
            end
            C.skw_delete_request(id)
            watched[id] = nil
        end
    end
    local popped = ffi.string(C.skw_pop_purchased_skus())
    if popped ~= "" then say("game: popped " .. popped) end
    take_orders()
end

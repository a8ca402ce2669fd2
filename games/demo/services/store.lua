-- In-app purchases: sync the catalogue, show it and three prices, buy the consumable, restore,
-- collect the purchased and restored identifiers, ask for a review. After the restart the
-- catalogue is still there, with no sync.
local ffi = require("ffi")
local util = require("util")

local store = {name = "store"}
local COINS = "com.trel.demo.coins100"
local LIST = COINS .. ";com.trel.demo.noads;com.trel.demo.club.monthly"

function store.landed(C)
    return util.has(C, "skw_create_request_sync_products")
end

local function finish(C, report, what, id)
    return util.finish(C, report, what, id, C.skw_delete_request)
end

function store.first(C, report)
    report("initialize: " .. tostring(C.skw_initialize()) .. ", status " ..
           tostring(C.skw_get_status()))
    finish(C, report, "sync products", C.skw_create_request_sync_products(LIST))
    local catalogue = ffi.string(C.skw_get_cached_products())
    for line in catalogue:gmatch("[^\n]+") do report("product " .. line) end
    for _, price in ipairs({{"0.99", "en_US@currency=USD"}, {"1234.5", "de_DE@currency=EUR"},
                            {"500", "ja_JP@currency=JPY"}}) do
        report(string.format("%s in %s: %s", price[1], price[2],
                             ffi.string(C.skw_get_formatted_currency(price[1], price[2]))))
    end
    finish(C, report, "buy " .. COINS, C.skw_create_request_purchase_product(COINS))
    finish(C, report, "restore", C.skw_create_request_restore_purchases())
    report("popped: " .. ffi.string(C.skw_pop_purchased_skus()))
    C.skw_request_review()
    report("asked for a review")
    return {length = #catalogue} -- the kept values are one line each
end

function store.second(C, report, kept)
    local catalogue = ffi.string(C.skw_get_cached_products())
    local same = #catalogue > 0 and #catalogue == kept.length
    report("catalogue after the restart, with no sync: " .. (same and "survived" or "LOST"))
    report("popped: " .. ffi.string(C.skw_pop_purchased_skus()))
    return same and "survived" or "lost"
end

return store

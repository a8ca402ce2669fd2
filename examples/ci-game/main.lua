-- A small game with a store, made to be tested in CI (the README, "Testing your game in CI").
-- It takes its orders as universal links, as a game's own deep links reach it
-- (https://ci-game.example/buy/PRODUCT, .../restore), and says what the player gets in plain
-- words, each line something a test can wait for.
local C = require("trel_ffi")
local ffi = require("ffi")

local GEMS, NO_ADS, CLUB = "com.example.gems", "com.example.noads", "com.example.club.monthly"
local gems, club = 0, 0

C.qodeeplink_initialize()
C.qodeeplink_set_url_filter("ci-game.example")
C.skw_initialize()

local requests = {} -- id -> what it is, while it runs
local function track(what, id)
    if id < 0 then
        print(what .. " could not start")
    else
        requests[id] = what
    end
end
track("products", C.skw_create_request_sync_products(table.concat({GEMS, NO_ADS, CLUB}, ";")))

local function grant(product, how)
    if product == GEMS then
        gems = gems + 100
        print("granted 100 gems, " .. gems .. " in all")
    elseif product == NO_ADS then
        print(how == "restored" and "ads removed (restored)" or "ads removed")
    elseif product == CLUB then
        club = club + 1
        print(club == 1 and "club membership active" or
              "club membership renewed, " .. club .. " periods")
    end
end

local orders = {
    buy = function(product) track("purchase of " .. product, C.skw_create_request_purchase_product(product)) end,
    restore = function() track("restore", C.skw_create_request_restore_purchases()) end,
}

local link = ""
function love.update()
    for id, what in pairs(requests) do
        local status = C.skw_get_request_status(id)
        if status ~= 1 then
            if what == "products" then
                print(status == 0 and "store ready" or "store failed: " .. status)
            elseif status ~= 0 then
                print(what .. " failed: " .. status)
            end
            C.skw_delete_request(id)
            requests[id] = nil
        end
    end
    for product, how in ffi.string(C.skw_pop_purchased_skus()):gmatch("([^:;]+):(%a+);") do
        grant(product, how)
    end
    local now = ffi.string(C.qodeeplink_get_deep_link())
    if now ~= link then
        link = now
        local order, argument = link:match("^https://ci%-game%.example/(%a+)/?(.*)$")
        if orders[order] then orders[order](argument) end
    end
end

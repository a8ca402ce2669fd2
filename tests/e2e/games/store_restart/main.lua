-- Purchases the game has not collected outlive its process. E2E_STORE_RUN says which run:
--   "1"  buys two products and restores, then ends without taking what it bought
--   "2"  a new process on the same device: one pop gives every identifier of run 1, the
--        purchases in the order they were made, then the restores; a second pop gives none
--   "3"  one more process: what run 2 popped is gone for good
local check = require("check")
local ffi = require("ffi")
local C = require("trel_ffi")

local RUN = os.getenv("E2E_STORE_RUN")
local NOADS, COINS = "com.trel.demo.noads", "com.trel.demo.coins100"

local function await(id)
    return check.await(id, C.skw_get_request_status, C.skw_delete_request, 20000)
end

local function pop() return ffi.string(C.skw_pop_purchased_skus()) end

local runs = {}

function runs.first()
    check.eq(C.skw_initialize(), true, "skw_initialize")
    check.eq(await(C.skw_create_request_sync_products(NOADS .. ";" .. COINS)), 0, "the sync")
    check.eq(await(C.skw_create_request_purchase_product(NOADS)), 0, "the first purchase")
    check.eq(await(C.skw_create_request_purchase_product(COINS)), 0, "the second purchase")
    check.eq(await(C.skw_create_request_restore_purchases()), 0, "the restore")
    -- Nothing popped: the process ends with every identifier waiting.
end

function runs.second()
    check.eq(C.skw_initialize(), true, "skw_initialize in a new process")
    check.eq(pop(), NOADS .. ":purchased;" .. COINS .. ":purchased;" .. NOADS .. ":restored;",
             "the pop gives what the last process bought, in order")
    check.eq(pop(), "", "a second pop gives nothing")
end

function runs.third()
    check.eq(C.skw_initialize(), true, "skw_initialize in a third process")
    check.eq(pop(), "", "what was popped does not come back")
end

love.update = check.in_frames(({["1"] = runs.first, ["2"] = runs.second, ["3"] = runs.third})[RUN]
                              or function() check.ok(false, "E2E_STORE_RUN: " .. tostring(RUN)) end)

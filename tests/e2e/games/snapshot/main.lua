-- A game whose device is snapshotted while it plays (run_snapshot.py). E2E_SNAPSHOT_RUN says
-- which run this is:
--   "work"   buys and syncs until it is ended: the non-consumable once, then the consumable
--            again and again, each pop printed "DONE purchase PRODUCT N" (N counts the game's
--            purchases of it); cloud slots written in turn, "DONE slot NAME N" once the write
--            has ended, "DONE sync N" once a synchronisation has
--   "check"  on a restored device: what the store restores and pops, and each slot's text after
--            a synchronisation, "HAS purchase PRODUCT LIST", "HAS slot NAME TEXT"; the game
--            centre's achievements and the consent status, "HAS achievements TEXT", "HAS consent
--            N"; then it ends
local ffi = require("ffi")
local C = require("trel_ffi")

local RUN = os.getenv("E2E_SNAPSHOT_RUN")
local COINS = "com.trel.demo.coins100"
local NOADS = "com.trel.demo.noads"
local SLOTS = {"slot_0", "slot_1", "slot_2"}

local function say(...)
    print(table.concat({...}, " "))
    io.stdout:flush()
end

-- Polls a request a frame at a time; returns its final status and deletes it.
local await = require("check").await

local function store(id)
    return await(id, C.skw_get_request_status, C.skw_delete_request)
end

local function cloud(id)
    return await(id, C.qocloud_get_request_status, C.qocloud_delete_request)
end

local function start()
    assert(C.skw_initialize(), "skw_initialize")
    assert(store(C.skw_create_request_sync_products(COINS .. ";" .. NOADS)) == 0, "products")
    assert(C.qocloud_initialize(), "qocloud_initialize")
end

-- Each product popped, with the number of times it was.
local popped = {}
local function pop()
    local text = ffi.string(C.skw_pop_purchased_skus())
    for product, list in text:gmatch("([^:;]+):(%a+);") do
        popped[product] = (popped[product] or 0) + 1
        if RUN == "work" then
            say("DONE purchase", product, popped[product])
        else
            say("HAS purchase", product, list)
        end
    end
end

local function work()
    start()
    say("READY")
    if store(C.skw_create_request_purchase_product(NOADS)) == 0 then pop() end
    local n, syncs = 0, 0
    while true do
        if store(C.skw_create_request_purchase_product(COINS)) == 0 then pop() end
        n = n + 1
        local slot = SLOTS[n % #SLOTS + 1]
        if cloud(C.qocloud_create_request_push_slot(slot, 0, slot .. " #" .. n, false)) == 0 then
            say("DONE slot", slot, n)
        end
        if n % 3 == 0 and cloud(C.qocloud_create_request_sync_slots(table.concat(SLOTS, ","), ""))
            == 0 then
            syncs = syncs + 1
            say("DONE sync", syncs)
        end
    end
end

local function check()
    start()
    cloud(C.qocloud_create_request_sync_slots(table.concat(SLOTS, ","), ""))
    for _, slot in ipairs(SLOTS) do
        local text = C.qocloud_get_cached_file(slot)
        say("HAS slot", slot, text ~= nil and ffi.string(text) or "")
    end
    assert(store(C.skw_create_request_restore_purchases()) == 0, "restore")
    pop()
    assert(C.gkw_initialize(), "gkw_initialize")
    while C.gkw_get_status() ~= 1 do coroutine.yield() end
    await(C.gkw_create_request_ach_sync(), C.gkw_get_request_status, C.gkw_delete_request)
    say("HAS achievements", ffi.string(C.gkw_ach_get_cached()))
    assert(C.qogump_init_service(), "qogump_init_service")
    say("HAS consent", C.qogump_get_consent_status())
    say("CHECKED")
    os.exit(0)
end

local run = coroutine.create(RUN == "check" and check or work)

function love.update()
    local ok, err = coroutine.resume(run)
    if not ok then error(err) end
end

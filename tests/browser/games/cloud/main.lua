-- The game the cloud's browser test drives. It syncs the catalogue and buys one product (the
-- purchase sheet's default answer buys it), pushes a save slot, syncs it and a legacy save of
-- an earlier release into its cache, then says each time a cached slot changes: only a sync or
-- the change handler (another device's write) changes the cache. A slot named "quit" written by
-- another device ends it; any other change of slot1 it answers with a push of slot "ack". What
-- it sees goes to standard output, one line each, for the test.
local C = require("trel_ffi")
local ffi = require("ffi")

local function say(text)
    print(text)
    io.stdout:flush()
end

assert(C.skw_initialize(), "store init")
assert(C.qocloud_initialize(), "cloud init")
say("game: started")

local products = C.skw_create_request_sync_products("com.trel.test.gems")
local purchase = -1
local push = C.qocloud_create_request_push_slot("slot1", 0, "level 3", false)
local sync = -1
local synced = false -- the first push is followed by a sync; the acks are not
local seen = {}
-- The store's change handler takes every value that is not a string out of the cache, a legacy
-- save too, and the notification of what the first synchronisation brought (the legacy save)
-- may come after the sync that put it there: until the game has seen the legacy save, it syncs
-- again, four times a second for ten seconds at most.
local resyncs, lastSync = 0, 0

function love.update()
    if products >= 0 and C.skw_get_request_status(products) ~= 1 then
        say("game: products sync ended " .. C.skw_get_request_status(products))
        C.skw_delete_request(products)
        products = -1
        purchase = C.skw_create_request_purchase_product("com.trel.test.gems")
    end
    if purchase >= 0 and C.skw_get_request_status(purchase) ~= 1 then
        say("game: purchase ended " .. C.skw_get_request_status(purchase))
        C.skw_delete_request(purchase)
        purchase = -1
    end
    local popped = ffi.string(C.skw_pop_purchased_skus())
    if popped ~= "" then say("game: popped " .. popped) end
    if push >= 0 and C.qocloud_get_request_status(push) ~= 1 then
        say("game: push ended " .. C.qocloud_get_request_status(push))
        C.qocloud_delete_request(push)
        push = -1
        -- Not by the cache: the push ends on another thread, and can put slot1 in the cache
        -- between this frame's look at its status and the look at the cache below.
        if not synced then
            synced = true
            lastSync = love.timer.getTime()
            sync = C.qocloud_create_request_sync_slots("slot1", "old-save")
        end
    end
    if sync >= 0 and C.qocloud_get_request_status(sync) ~= 1 then
        say("game: sync ended " .. C.qocloud_get_request_status(sync))
        C.qocloud_delete_request(sync)
        sync = -1
    elseif sync < 0 and synced and push < 0 and not seen["old-save"] and resyncs < 40
        and love.timer.getTime() - lastSync >= 0.25 then
        resyncs = resyncs + 1
        lastSync = love.timer.getTime()
        sync = C.qocloud_create_request_sync_slots("slot1", "old-save")
    end
    for _, name in ipairs({ "slot1", "old-save", "quit" }) do
        local text = ffi.string(C.qocloud_get_cached_file(name))
        if text ~= (seen[name] or "") then
            seen[name] = text
            say("game: cached " .. name .. " = " .. text:gsub("\n", " "))
            if name == "quit" then os.exit(0) end
            -- Another device's save: the game answers with a push of its own.
            if name == "slot1" and text ~= "level 3" then
                push = C.qocloud_create_request_push_slot("ack", 0, "got it", false)
            end
        end
    end
end

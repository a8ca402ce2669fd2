-- The cloud cache is read whole between refreshes: while a sync refreshes many slots in the
-- order it names them, a read never finds the first slot refreshed and the last one not yet.
-- Each round pushes a new value into the first and the last slot, then syncs every slot and,
-- until the sync ends, reads the first and then the last: the last is never older.
local check = require("check")
local ffi = require("ffi")
local C = require("trel_ffi")

local SLOTS, ROUNDS = 200, 30

local function name(i) return string.format("slot_%03d", i) end
local FIRST, LAST = name(0), name(SLOTS - 1)

local function await(id)
    return check.await(id, C.qocloud_get_request_status, C.qocloud_delete_request, 20000)
end

local function cached(slot) return tonumber(ffi.string(C.qocloud_get_cached_file(slot))) end

local function run()
    check.eq(C.qocloud_initialize(), true, "qocloud_initialize")
    local all = {}
    for i = 0, SLOTS - 1 do all[#all + 1] = name(i) end
    local list = table.concat(all, ",")
    -- Every slot holds round 0; the pushes run on a pool of threads, so each is waited for.
    local ids = {}
    for i = 0, SLOTS - 1 do ids[#ids + 1] = C.qocloud_create_request_push_slot(name(i), 0, "0", false) end
    for _, id in ipairs(ids) do check.eq(await(id), 0, "a first push") end
    check.eq(await(C.qocloud_create_request_sync_slots(list, "")), 0, "the first sync")
    check.eq(cached(LAST), 0, "the cache holds round 0")
    local torn, reads = 0, 0
    for round = 1, ROUNDS do
        check.eq(await(C.qocloud_create_request_push_slot(FIRST, 0, tostring(round), false)), 0,
                 "round " .. round .. ": the first slot pushed")
        check.eq(await(C.qocloud_create_request_push_slot(LAST, 0, tostring(round), false)), 0,
                 "round " .. round .. ": the last slot pushed")
        local id = C.qocloud_create_request_sync_slots(list, "")
        while C.qocloud_get_request_status(id) == 1 do
            local first, last = cached(FIRST), cached(LAST)
            reads = reads + 1
            if first and last and last < first then torn = torn + 1 end
        end
        check.eq(await(id), 0, "round " .. round .. ": the sync")
        check.eq(cached(FIRST), round, "round " .. round .. ": the first slot after the sync")
        check.eq(cached(LAST), round, "round " .. round .. ": the last slot after the sync")
    end
    check.eq(torn, 0, "reads that found the first slot refreshed and the last not (of " .. reads .. ")")
    check.ok(reads > 0, "reads were made while syncs ran")
end

love.update = check.in_frames(run)

-- Pushes the cloud store refuses: a value over the 1 MiB a value may have, a key over the 64
-- bytes a key may have, the empty key. Each request still ends done, as on the platform, the
-- store keeps nothing of it, and the log says once why; a push within the limits is kept.
local check = require("check")
local C = require("trel_ffi")
local ffi = require("ffi")

local LONG_KEY = string.rep("k", 100)
local pushes = {
    {"fits", "a slot that fits"},
    {"big", string.rep("v", 2 * 1024 * 1024)},
    {LONG_KEY, "a key too long"},
    {"", "the empty key"},
}

check.eq(C.qocloud_initialize(), true, "initialize")

local function ended(id)
    while C.qocloud_get_request_status(id) == 1 do coroutine.yield() end
    local status = C.qocloud_get_request_status(id)
    C.qocloud_delete_request(id)
    return status
end

love.update = check.in_frames(function()
    for _, p in ipairs(pushes) do
        local id = C.qocloud_create_request_push_slot(p[1], 0, p[2], false)
        check.ok(id > 0, "push " .. #p[1] .. "-byte key: a request")
        check.eq(ended(id), 0, "push " .. #p[1] .. "-byte key: done")
    end
    check.eq(ended(C.qocloud_create_request_sync_slots("fits,big," .. LONG_KEY, "")), 0, "sync")
    check.eq(ffi.string(C.qocloud_get_cached_file("fits")), "a slot that fits", "the slot that fits")
    check.eq(ffi.string(C.qocloud_get_cached_file("big")), "", "the 2 MiB value is not kept")
    check.eq(ffi.string(C.qocloud_get_cached_file(LONG_KEY)), "", "the long key is not kept")
    check.eq(ffi.string(C.qocloud_get_cached_file("")), "", "the empty key is not kept")
end)

-- Cloud save slots: push a slot, sync it into the cache, read it back; after the restart the
-- cache still holds it, with no sync.
local ffi = require("ffi")
local util = require("util")

local cloud = {name = "cloud"}
local SLOT = "demo_slot"

function cloud.landed(C)
    return util.has(C, "qocloud_create_request_push_slot")
end

local function finish(C, report, what, id)
    return util.finish(C, report, what, id, C.qocloud_delete_request)
end

function cloud.first(C, report)
    local ok = C.qocloud_initialize()
    report("initialize: " .. tostring(ok) .. ", status " .. tostring(C.qocloud_get_status()))
    local text = "saved at " .. os.date("!%Y-%m-%dT%H:%M:%SZ")
    finish(C, report, "push " .. SLOT, C.qocloud_create_request_push_slot(SLOT, 0, text, false))
    finish(C, report, "sync " .. SLOT, C.qocloud_create_request_sync_slots(SLOT, ""))
    local cached = ffi.string(C.qocloud_get_cached_file(SLOT))
    report(string.format("cached %s: %q (last sync %.0f)", SLOT, cached, C.qocloud_get_last_sync()))
    return {cached = cached}
end

function cloud.second(C, report, kept)
    local cached = ffi.string(C.qocloud_get_cached_file(SLOT))
    local same = cached == (kept.cached or "")
    report(string.format("cached %s after the restart, with no sync: %q: %s", SLOT, cached,
                         same and "survived" or "LOST"))
    finish(C, report, "delete " .. SLOT, C.qocloud_create_request_delete_file(SLOT))
    return same and "survived" or "lost"
end

return cloud

-- One of two devices signed in to the same cloud account, each a trel process of its own.
-- E2E_ROLE=watch: initialise, say so through E2E_READY_FILE, wait until the other device's
-- push shows in the cached slot (brought in by the change handler, no sync), then push a
-- reply. E2E_ROLE=push: initialise, push the slot, wait for the reply the same way.
local check = require("check")
local C = require("trel_ffi")
local ffi = require("ffi")

local role = os.getenv("E2E_ROLE")
local value = os.getenv("E2E_VALUE")
local DEADLINE = 60 -- seconds; the store notices other devices' changes within about one

local mine, theirs, expect
if role == "watch" then
    mine, theirs, expect = "reply_slot", "shared_slot", value
else
    mine, theirs, expect = "shared_slot", "reply_slot", value .. " reply"
end

check.eq(C.qocloud_initialize(), true, role .. ": initialize")
check.eq(C.qocloud_get_status(), true, role .. ": status")
check.eq(ffi.string(C.qocloud_get_cached_file(theirs)), "", role .. ": nothing cached yet")

local pushed -- request id of our push, once made
local started = love.timer.getTime()

local function push()
    local text = role == "watch" and (value .. " reply") or value
    pushed = C.qocloud_create_request_push_slot(mine, 0, text, false)
    check.ok(pushed > 0, role .. ": push made a request")
end

if role == "watch" then
    check.ready()
else
    push()
end

local seen = false

function love.update()
    if love.timer.getTime() - started > DEADLINE then
        check.ok(false, role .. ": within " .. DEADLINE .. " s (seen " .. tostring(seen) ..
                     ", push status " .. tostring(pushed and C.qocloud_get_request_status(pushed)) .. ")")
        check.finish()
    end
    if not seen and ffi.string(C.qocloud_get_cached_file(theirs)) == expect then
        seen = true
        check.ok(true, role .. ": the other device's write reached the cache")
        if role == "watch" then push() end
    end
    if pushed and C.qocloud_get_request_status(pushed) ~= 1 then
        check.eq(C.qocloud_get_request_status(pushed), 0, role .. ": push done")
        C.qocloud_delete_request(pushed)
        pushed = nil
        if role == "watch" then check.finish() end
    end
    if role == "push" and seen and not pushed then check.finish() end
    love.timer.sleep(0.005)
end

-- The consent functions through the FFI on a sandbox device outside the EEA (the profile's
-- locale is en_US_POSIX) that counts as a simulator: the debug geography "eea" makes consent
-- required, the form's default answer obtains it, the privacy options are offered only where
-- required. Bad test settings never break an update.
local ffi = require("ffi")
local check = require("check")
local C = require("trel_ffi")

local DEADLINE = 20 -- seconds for the whole game

-- Polls a request a frame at a time; returns its final status and deletes it.
local function finish(id)
    local status = C.qogump_get_request_status(id)
    while status == 1 do
        coroutine.yield()
        status = C.qogump_get_request_status(id)
    end
    C.qogump_delete_request(id)
    return status
end

local function script()
    check.eq(C.qogump_get_consent_status(), -1, "status before init")
    C.qogump_add_consent_test_geography("eea") -- before init: no effect
    check.eq(C.qogump_init_service(), true, "init")
    check.eq(C.qogump_init_service(), true, "second init")
    C.qogump_reset_consent_status()
    check.eq(C.qogump_get_consent_status(), 0, "status after reset")
    check.eq(C.qogump_create_request_show_consent_form(), -1, "form before any update")

    check.eq(finish(C.qogump_create_request_sync_consent_status()), 0, "update outside the EEA")
    check.eq(C.qogump_get_consent_status(), 1, "not required outside the EEA")
    check.eq(finish(C.qogump_create_request_show_consent_form()), 0, "form not needed: done")
    check.eq(finish(C.qogump_create_request_show_consent_options()), 9803,
             "no privacy options outside the EEA")

    C.qogump_add_consent_test_geography("EEA") -- case matters: no debug geography
    check.eq(finish(C.qogump_create_request_sync_consent_status()), 0, "update with \"EEA\"")
    check.eq(C.qogump_get_consent_status(), 1, "\"EEA\" is no geography")

    C.qogump_add_consent_test_geography("eea")
    check.eq(finish(C.qogump_create_request_sync_consent_status()), 0, "update in the EEA")
    check.eq(C.qogump_get_consent_status(), 2, "required in the EEA")
    check.eq(finish(C.qogump_create_request_show_consent_form()), 0, "the form, answered")
    check.eq(C.qogump_get_consent_status(), 3, "obtained")
    check.eq(finish(C.qogump_create_request_show_consent_options()), 0, "privacy options")

    -- Bad test devices: null, 8-bit bytes, 1 MB; the update still runs.
    C.qogump_add_consent_test_device(nil)
    C.qogump_add_consent_test_device("\255\254 not UTF-8")
    C.qogump_add_consent_test_device(string.rep("x", 1024 * 1024))
    C.qogump_add_consent_test_geography(nil)
    check.eq(finish(C.qogump_create_request_sync_consent_status()), 0, "update after bad input")
    check.eq(C.qogump_get_consent_status(), 3, "the decision is kept")

    C.qogump_reset_consent_status()
    check.eq(C.qogump_get_consent_status(), 0, "reset forgets the decision")
    C.qogump_set_service_param("key", "value")
    check.finish()
end

local task = coroutine.create(script)
local started

function love.update()
    started = started or love.timer.getTime()
    if love.timer.getTime() - started > DEADLINE then
        check.ok(false, "the game ends within " .. DEADLINE .. " s")
        check.finish()
    end
    local ok, err = coroutine.resume(task)
    if not ok then error(err, 0) end
end

-- Privacy consent: initialise, ask for the test geography "eea", update the consent
-- information, show the consent form and print the status before and after. The sandbox
-- device answers the form (by default the player consents); after the restart the service
-- still reads the stored decision, with no update.
local util = require("util")

local consent = {name = "consent"}

local NAMES = {[-1] = "not initialised", [0] = "unknown", [1] = "not required",
               [2] = "required", [3] = "obtained"}

function consent.landed(C)
    return util.has(C, "qogump_create_request_show_consent_form")
end

local function status(C)
    local s = C.qogump_get_consent_status()
    return string.format("%d (%s)", s, NAMES[s] or "other")
end

local function finish(C, report, what, id)
    return util.finish(C, report, what, id, C.qogump_delete_request)
end

function consent.first(C, report)
    report("status before init: " .. status(C))
    report("init: " .. tostring(C.qogump_init_service()))
    C.qogump_add_consent_test_geography("eea")
    report("status before the update: " .. status(C))
    finish(C, report, "update", C.qogump_create_request_sync_consent_status())
    report("status after the update: " .. status(C))
    finish(C, report, "consent form", C.qogump_create_request_show_consent_form())
    local after = C.qogump_get_consent_status()
    report("status after the form: " .. status(C))
    return {status = after}
end

function consent.second(C, report, kept)
    local now = C.qogump_get_consent_status()
    local same = now == (kept.status or -2)
    report(string.format("status after the restart, with no update: %s: %s", status(C),
                         same and "survived" or "LOST"))
    return same and "survived" or "lost"
end

return consent

-- The host's own queries: locale, device model, the saved defaults. No state to keep.
local util = require("util")

local device = {name = "device"}

function device.landed(C)
    return util.has(C, "trel_get_current_locale")
end

function device.first(C, report)
    C.trel_init_ios()
    report("status bar hidden (trel_init_ios)")
    report("locale: " .. util.query(C.trel_get_current_locale, 64))
    report("model: " .. util.query(C.trel_get_device_model, 64))
    local xml, n = util.query(C.trel_get_nsuserdefaults_data, 64 * 1024)
    local keys = {}
    for key in xml:gmatch("<key>([^<]*)</key>") do keys[#keys + 1] = key end
    report(string.format("saved defaults: %d bytes of XML, keys: %s", n,
                         #keys > 0 and table.concat(keys, ", ") or "(none)"))
    return {}
end

function device.second(C, report)
    report("locale still " .. util.query(C.trel_get_current_locale, 64))
end

return device

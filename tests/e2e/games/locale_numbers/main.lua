-- Numbers after the script switches the C library's numeric locale to one that writes a
-- decimal comma: the saved defaults and a legacy cloud value still carry their reals with a
-- point, an integer above 2^63-1 comes back unsigned, and the log line's time keeps its
-- point. The runner stores one dictionary under the defaults' "slot_0" and, typed, as the
-- cloud entry "legacy_0".
local check = require("check")
local C = require("trel_ffi")
local ffi = require("ffi")
ffi.cdef [[int snprintf(char *, size_t, const char *, ...);]]

-- The runner's values, as the platform's writer prints them.
local EXPECTED = {
    {key = "half", tag = "real", text = "1.5"},
    {key = "tenth", tag = "real", text = "0.10000000000000001"},
    {key = "avogadro", tag = "real", text = "6.0221407599999999e+23"},
    {key = "largest", tag = "integer", text = "18446744073709551615"},
    {key = "above_signed", tag = "integer", text = "9223372036854775808"},
    {key = "minus", tag = "integer", text = "-3"},
}

local function check_values(xml, where)
    for _, e in ipairs(EXPECTED) do
        local got = xml:match("<key>" .. e.key .. "</key>%s*<" .. e.tag .. ">([^<]*)</" ..
                                  e.tag .. ">")
        check.eq(got, e.text, where .. ": " .. e.key)
    end
end

local switched
for _, name in ipairs({"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) do
    switched = switched or os.setlocale(name, "numeric")
end
local written = ffi.new("char[16]")
ffi.C.snprintf(written, 16, "%.1f", 0.5)
check.ok(switched ~= nil and ffi.string(written) == "0,5",
         "the C library writes a decimal comma now (scripts/setup.sh generates de_DE.UTF-8)")

local size = 4096
local buffer = ffi.new("char[?]", size)
local n = tonumber(C.trel_get_nsuserdefaults_data(buffer, size))
check.ok(n > 0 and n < size, "saved defaults fit: " .. n .. " bytes")
check_values(ffi.string(buffer, n), "saved defaults")

-- A refused push writes one log line; the runner checks its time.
check.eq(C.qocloud_create_request_push_slot("\255", 0, "x", false), -1, "push refused")

check.eq(C.qocloud_initialize(), true, "cloud initialize")

-- The store's first change notification takes typed entries out of the cache, and may come
-- after a sync, so a sync that leaves nothing cached is tried again.
local DEADLINE = 60
local started = love.timer.getTime()
local request

function love.update()
    if love.timer.getTime() - started > DEADLINE then
        check.ok(false, "the legacy value reached the cache within " .. DEADLINE .. " s")
        check.finish()
    end
    if not request then
        request = C.qocloud_create_request_sync_slots("", "legacy_0")
        check.ok(request > 0, "sync made a request")
        return
    end
    local status = C.qocloud_get_request_status(request)
    if status == 1 then
        love.timer.sleep(0.005)
        return
    end
    C.qocloud_delete_request(request)
    request = nil
    if status ~= 0 then
        check.eq(status, 0, "sync done")
        check.finish()
    end
    local xml = ffi.string(C.qocloud_get_cached_file("legacy_0"))
    if xml ~= "" then
        check_values(xml, "legacy cloud value")
        check.finish()
    end
end

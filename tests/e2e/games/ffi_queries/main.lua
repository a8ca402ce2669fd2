-- The device queries through the FFI, with out-buffers: bounded copies, NUL fill, no
-- terminator when the text fills the buffer. The runner pins the device's locale and model
-- (E2E_LOCALE, E2E_MODEL) and stores one saved-defaults dictionary under "slot_0".
local check = require("check")
local C = require("trel_ffi")
local ffi = require("ffi")

local SENTINEL = 0x7f

local function buffer(size)
    local b = ffi.new("char[?]", size)
    ffi.fill(b, size, SENTINEL)
    return b
end

-- Calls query with a capacity; the buffer has one spare byte after it, which must stay.
local function query(fn, capacity)
    local b = buffer(capacity + 1)
    local n = tonumber(fn(b, capacity))
    return n, b
end

local locale = os.getenv("E2E_LOCALE")
check.eq(#locale, 11, "pinned locale length")

-- Table of capacities against the 11-byte locale text.
for _, case in ipairs({
    {capacity = 8, result = 8, text = locale:sub(1, 8), nuls = 0},
    {capacity = 11, result = 11, text = locale, nuls = 0},
    {capacity = 12, result = 11, text = locale, nuls = 1},
    {capacity = 16, result = 11, text = locale, nuls = 5},
    {capacity = 0, result = 0, text = "", nuls = 0},
}) do
    local n, b = query(C.trel_get_current_locale, case.capacity)
    local what = "locale, capacity " .. case.capacity
    check.eq(n, case.result, what .. ": result")
    check.eq(ffi.string(b, #case.text), case.text, what .. ": text")
    local nuls = 0
    for i = #case.text, case.capacity - 1 do
        if b[i] == 0 then nuls = nuls + 1 end
    end
    check.eq(nuls, case.nuls, what .. ": NUL bytes after the text")
    check.eq(b[case.capacity], SENTINEL, what .. ": nothing written past the capacity")
end

local n, b = query(C.trel_get_device_model, 63)
check.eq(ffi.string(b, n), os.getenv("E2E_MODEL"), "device model")

n, b = query(C.trel_get_nsuserdefaults_data, 4095)
local xml = ffi.string(b, n)
check.ok(n > 0 and n < 4095, "saved defaults fit: " .. n .. " bytes")
check.ok(xml:find("<plist", 1, true) ~= nil, "saved defaults are a property list")
check.ok(xml:find("<key>slot_0</key>", 1, true) ~= nil, "saved defaults hold slot_0")
check.ok(xml:find(os.getenv("E2E_SLOT_VALUE"), 1, true) ~= nil, "slot_0 holds its value")
check.ok(xml:find("not_read", 1, true) == nil, "keys other than the five are left out")

-- What the FFI makes of the results' types (the API reference's "Numbers through the FFI").
local length = C.trel_get_device_model(buffer(64), 63)
check.eq(type(length), "cdata", "a size_t result is a cdata")
check.eq(length == #os.getenv("E2E_MODEL"), true, "a size_t result compares with a number")
check.eq(tostring(length), #os.getenv("E2E_MODEL") .. "ULL", "a size_t result is a 64-bit integer")
check.eq(type(C.qocloud_get_status()), "boolean", "a bool result is a Lua boolean")
check.eq(C.qocloud_get_status() == 0, false, "a bool result never equals a number")
local ok, err = pcall(C.qofb_cr_set_collection, nil)
check.ok(not ok and tostring(err):find("cannot convert 'nil' to 'bool'", 1, true) ~= nil,
         "nil for a bool argument raises: " .. tostring(err))

C.trel_init_ios() -- hides the status bar: returns nothing, must not fail
check.ok(true, "trel_init_ios")

check.finish()

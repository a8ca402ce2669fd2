-- What trel has mapped when the game's first callback runs. The libraries trel opens when they
-- are first used (libcurl for HTTPS and URLs, ICU for locales and prices, libdw for naming a
-- crash report's frames) and the windowing library are not among them while the game has used
-- none of them: each would cost every start its mapping and relocation. Then a price is
-- formatted, and ICU is mapped: what is looked at is what the process has.
local check = require("check")
local C = require("trel_ffi")
local ffi = require("ffi")

local opened_on_first_use = {"libcurl", "libicu", "libdw", "libelf", "libSDL"}

local function mapped_libraries()
    local names = {}
    local f = assert(io.open("/proc/self/maps"))
    for line in f:lines() do
        local name = line:match("/([^/%s]+%.so[%.%d]*)$")
        if name then names[name] = true end
    end
    f:close()
    return names
end

local function mapped_with_prefix(names, prefix)
    for name in pairs(names) do
        if name:sub(1, #prefix) == prefix then return name end
    end
    return nil
end

function love.load()
    local at_start = mapped_libraries()
    check.ok(mapped_with_prefix(at_start, "libluajit") ~= nil,
             "the script engine is among the libraries /proc/self/maps names")
    for _, prefix in ipairs(opened_on_first_use) do
        local name = mapped_with_prefix(at_start, prefix)
        check.ok(name == nil, tostring(name) .. " is mapped before the game used it")
    end

    local price = ffi.string(C.skw_get_formatted_currency("4.99", "de_DE@currency=EUR"))
    -- (ICU puts a no-break space before the sign)
    check.ok(price:find("^4,99") and price:find("€$"), "a price formatted through ICU: " .. price)
    check.ok(mapped_with_prefix(mapped_libraries(), "libicu") ~= nil,
             "ICU is mapped once a price was formatted")
    check.finish()
end

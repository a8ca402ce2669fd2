-- Checks the `arg` table the game sees against the one the runner expects (E2E_EXPECT_ARG:
-- one "key<TAB>value" line per entry), and what the framework made of it.
local check = require("check")

local function expected_arg()
    local t = {}
    for key, value in (os.getenv("E2E_EXPECT_ARG") or ""):gmatch("(-?%d+)\t([^\n]*)") do
        t[tonumber(key)] = value
    end
    return t
end

local function describe(t)
    local keys = {}
    for k in pairs(t) do keys[#keys + 1] = k end
    table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
    local parts = {}
    for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. "=" .. tostring(t[k]) end
    return "{" .. table.concat(parts, ", ") .. "}"
end

local global_arg = arg

function love.load(load_arg)
    local want = expected_arg()
    check.ok(next(want) ~= nil, "the runner gave an expected arg table")
    local same = true
    for k, v in pairs(want) do
        if global_arg[k] ~= v then same = false end
    end
    for k, v in pairs(global_arg) do
        if want[k] ~= v then same = false end
    end
    check.ok(same, "arg is " .. describe(want) .. ", got " .. describe(global_arg))
    check.ok(rawequal(load_arg, global_arg), "love.load receives the global arg")
    check.eq(love._exe, true, "love._exe")
    check.eq(love.filesystem.getSource(), os.getenv("E2E_EXPECT_SOURCE"), "game source")
    check.eq(love.filesystem.isFused(), os.getenv("E2E_EXPECT_FUSED") == "1", "fused")
    check.ok(love.filesystem.read("main.lua") ~= nil, "the game's own files are readable")
    check.finish()
end

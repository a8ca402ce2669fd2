-- Started by `trelctl run`: checks that the arg table holds the game and its arguments as they
-- were given (E2E_EXPECT_ARG, one "key<TAB>value" line per entry), and that the store's
-- catalogue is the one the game's own resources hold (E2E_EXPECT_PRODUCT; empty: no catalogue),
-- its price in millionths as E2E_EXPECT_MILLIONTHS says.
local C = require("trel_ffi")
local ffi = require("ffi")
local check = require("check")

local want = {}
for key, value in (os.getenv("E2E_EXPECT_ARG") or ""):gmatch("(-?%d+)\t([^\n]*)") do
    want[tonumber(key)] = value
end
check.ok(next(want) ~= nil, "the runner gave an expected arg table")
for k, v in pairs(want) do check.eq(arg[k], v, "arg[" .. k .. "]") end
for k, v in pairs(arg) do
    if want[k] == nil then check.ok(false, "arg[" .. tostring(k) .. "] = " .. tostring(v)) end
end

local product = os.getenv("E2E_EXPECT_PRODUCT") or ""
check.eq(C.skw_initialize(), true, "store initialised")
local sync = C.skw_create_request_sync_products("mine.coins;com.trel.demo.coins100")

function love.update()
    local status = C.skw_get_request_status(sync)
    if status == 1 then return end
    C.skw_delete_request(sync)
    local lines = ffi.string(C.skw_get_cached_products())
    if product == "" then
        check.eq(lines, "", "no catalogue: the demo's is not used")
    else
        check.eq(status, 0, "products synced")
        check.ok(lines:find(product .. ";", 1, true) == 1, "the game's own catalogue: " .. lines)
        check.ok(not lines:find("com.trel.demo", 1, true), "not the demo's catalogue")
        -- id;title;description;formatted price;millionths;locale
        local fields = {}
        for field in (lines:match("^[^\n]*") .. ";"):gmatch("([^;]*);") do fields[#fields + 1] = field end
        check.eq(fields[5], os.getenv("E2E_EXPECT_MILLIONTHS"), "the price in millionths, rounded")
    end
    check.finish()
end

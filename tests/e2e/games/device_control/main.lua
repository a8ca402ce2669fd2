-- Driven from outside by trelctl: keeps the universal links that pass the filter until the
-- link ".../quit" arrives, then checks what it saw against E2E_EXPECT_LINKS (one a line).
local C = require("trel_ffi")
local ffi = require("ffi")
local check = require("check")

check.eq(C.qodeeplink_get_status(), false, "status before initialise")
check.eq(C.qodeeplink_initialize(), true, "initialise")
C.qodeeplink_set_url_filter("trel-e2e")
check.eq(ffi.string(C.qodeeplink_get_deep_link()), "", "no link yet")
check.eq(C.qodeeplink_get_deep_link_epoch(), 0, "no epoch yet")

local seen, epoch = {}, 0

function love.update()
    check.ready()
    local now = C.qodeeplink_get_deep_link_epoch()
    local link = ffi.string(C.qodeeplink_get_deep_link())
    if link ~= (seen[#seen] or "") or now ~= epoch then
        epoch = now
        if link:match("/quit$") then
            local want = {}
            for line in (os.getenv("E2E_EXPECT_LINKS") or ""):gmatch("[^\n]+") do
                want[#want + 1] = line
            end
            check.eq(table.concat(seen, "\n"), table.concat(want, "\n"), "links kept")
            check.ok(now >= os.time() - 60 and now <= os.time(), "epoch is this minute")
            check.finish()
        end
        seen[#seen + 1] = link
    end
end

-- Push notifications from trelctl: sets up messaging, then runs until the universal link
-- ".../quit" arrives; the driver checks the log for what the pushes did.
local C = require("trel_ffi")
local check = require("check")

check.eq(C.qofb_initialize(), true, "initialize")
C.qofb_m_init_service()
C.qodeeplink_initialize()

function love.update()
    check.ready()
    if C.qodeeplink_get_deep_link_epoch() ~= 0 then
        check.ok(true, "quit link")
        check.finish()
    end
end

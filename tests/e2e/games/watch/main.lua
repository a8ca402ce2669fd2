-- Watched from outside by `trelctl watch`: the runner opens links and answers a screen; a link
-- ending in "/request" makes the game start an HTTPS request to a closed local port
-- (E2E_CLOSED_PORT), wait for it to fail and delete it; the link ".../quit" ends the game.
local C = require("trel_ffi")
local ffi = require("ffi")
local check = require("check")

check.eq(C.qodeeplink_initialize(), true, "initialise")
C.qodeeplink_set_url_filter("trel-e2e")

local link, request = "", nil
local url = "https://127.0.0.1:" .. os.getenv("E2E_CLOSED_PORT") .. "/"

function love.update()
    check.ready()
    if request and C.qohttps_get_request_status(request) ~= 1 then
        check.eq(C.qohttps_get_request_status(request), 9201, "the request failed")
        C.qohttps_delete_request(request)
        request = nil
    end
    local now = ffi.string(C.qodeeplink_get_deep_link())
    if now == link then return end
    link = now
    if link:match("/request$") then
        request = C.qohttps_create_request_https("", url, "")
        check.ok(request > 0, "a request id")
    elseif link:match("/quit$") then
        check.finish()
    end
end

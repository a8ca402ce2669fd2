-- Service state survives the host's restart: requests made before love.event.quit("restart")
-- are still registered with their status in the next pass, and the next request gets the
-- next id. Requests go to a closed local port (E2E_CLOSED_PORT) and fail with 9201.
local check = require("check")
local C = require("trel_ffi")

if not pcall(function() return C.qohttps_create_request_https end) then
    print("SKIP: qohttps_create_request_https is not in this executable yet")
    os.exit(77)
end

local url = "https://127.0.0.1:" .. os.getenv("E2E_CLOSED_PORT") .. "/"
local kept = check.restore("requests.txt")
local frames = 0

local function settled(ids)
    for _, id in ipairs(ids) do
        if C.qohttps_get_request_status(id) == 1 then
            if frames < 5000 then return false end
            check.ok(false, "request " .. id .. " still pending after " .. frames .. " frames")
            check.finish()
        end
    end
    return true
end

if not kept then
    -- First pass: one request finished, one maybe still pending, when the state closes.
    check.ok(C.qohttps_init_service(), "qohttps_init_service")
    local first = C.qohttps_create_request_https("", url, "")
    check.ok(first > 0, "first request id " .. first)
    local second
    function love.update()
        frames = frames + 1
        if not settled({first}) then return end
        check.eq(C.qohttps_get_request_status(first), 9201, "first request fails")
        second = C.qohttps_create_request_https("", url, "")
        check.eq(second, first + 1, "second request id")
        check.persist("requests.txt", {first = first, second = second})
        love.event.quit("restart")
    end
else
    -- Second pass: nothing of the script world is left, but the registry is.
    local first, second = kept.first, kept.second
    check.eq(C.qohttps_get_request_status(first), 9201, "first request kept its status")
    local third = C.qohttps_create_request_https("", url, "")
    check.eq(third, second + 1, "the next pass gets the next request id")
    function love.update()
        frames = frames + 1
        if not settled({second, third}) then return end
        check.eq(C.qohttps_get_request_status(second), 9201, "second request, made last pass")
        check.eq(C.qohttps_get_request_status(third), 9201, "third request")
        for _, id in ipairs({first, second, third}) do
            C.qohttps_delete_request(id)
            check.eq(C.qohttps_get_request_status(id), -1, "request " .. id .. " deleted")
        end
        check.finish()
    end
end

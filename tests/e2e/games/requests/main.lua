-- Request status and delete through every family: each family's functions reach the one
-- registry, whichever service made the id. Unregistered ids always; with E2E_CREATED=1 also
-- requests made by an HTTPS request to a closed local port (E2E_CLOSED_PORT), which fail with
-- 9201.
local check = require("check")
local C = require("trel_ffi")

local families = {"gkw", "qofb", "qoadmob", "qohttps", "qogump", "skw", "qocloud"}

local function status(family, id) return C[family .. "_get_request_status"](id) end
local function delete(family, id) C[family .. "_delete_request"](id) end

for _, family in ipairs(families) do
    for _, id in ipairs({-1, 0, 1, 424242, 2147483647, -2147483648}) do
        check.eq(status(family, id), -1, family .. " status of unregistered id " .. id)
        delete(family, id)
        check.eq(status(family, id), -1, family .. " status after deleting unregistered id " .. id)
    end
end

if os.getenv("E2E_CREATED") ~= "1" then check.finish() end

if not pcall(function() return C.qohttps_create_request_https end) then
    print("SKIP: qohttps_create_request_https is not in this executable yet")
    os.exit(77)
end

local url = "https://127.0.0.1:" .. os.getenv("E2E_CLOSED_PORT") .. "/"
local ids = {}
for i = 1, #families do
    ids[i] = C.qohttps_create_request_https("", url, "")
    if i > 1 then check.eq(ids[i], ids[i - 1] + 1, "request ids are consecutive") end
end

local frames = 0

function love.update()
    frames = frames + 1
    for _, id in ipairs(ids) do
        if C.qohttps_get_request_status(id) == 1 then
            if frames < 5000 then return end
            check.ok(false, "request " .. id .. " still pending after " .. frames .. " frames")
            check.finish()
        end
    end
    -- Every family reads every request alike; deleting through one family deletes for all.
    for i, id in ipairs(ids) do
        for _, family in ipairs(families) do
            check.eq(status(family, id), 9201, family .. " status of failed request " .. id)
        end
        delete(families[i], id)
        for _, family in ipairs(families) do
            check.eq(status(family, id), -1,
                     family .. " status of " .. id .. " after " .. families[i] .. "_delete_request")
        end
        for j = i + 1, #ids do
            check.eq(status("qohttps", ids[j]), 9201, "request " .. ids[j] .. " still registered")
        end
    end
    check.finish()
end

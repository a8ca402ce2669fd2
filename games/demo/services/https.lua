-- HTTPS requests: one GET to TREL_DEMO_URL (by default a closed port on this machine, which
-- shows the failure path, 9201). The request is kept across the restart.
local ffi = require("ffi")
local util = require("util")

local https = {name = "https"}
local URL = os.getenv("TREL_DEMO_URL") or "https://127.0.0.1:9/"

function https.landed(C)
    return util.has(C, "qohttps_create_request_https")
end

local function fetch(C, report)
    local id = C.qohttps_create_request_https("", URL, "Accept: */*\nX-Demo: trel")
    report(string.format("GET %s -> request %d", URL, id))
    local status = util.wait(C, id)
    if status == 0 then
        local length = ffi.new("size_t[1]")
        C.qohttps_get_https_response_data(id, length)
        report(string.format("request %d done: HTTP %d, %d header bytes, %d body bytes", id,
                             C.qohttps_get_https_response_code(id),
                             #ffi.string(C.qohttps_get_https_response_headers(id)),
                             tonumber(length[0])))
    elseif status == 9201 then
        report(string.format("request %d failed in transport (9201): nothing listens there", id))
    else
        report(string.format("request %d ended with status %d", id, status))
    end
    return id, status
end

function https.first(C, report)
    C.qohttps_init_service()
    local id, status = fetch(C, report)
    report("leaving request " .. id .. " in the registry across the restart")
    return {id = id, status = status}
end

function https.second(C, report, kept)
    local status = C.qohttps_get_request_status(kept.id)
    local same = status == kept.status
    report(string.format("request %d still reads %d after the restart: %s", kept.id, status,
                         same and "survived" or "LOST"))
    local id = fetch(C, report)
    local next_ok = id > kept.id
    report(string.format("the next request got id %d, after %d: %s", id, kept.id,
                         next_ok and "the id counter survived" or "LOST"))
    for _, done in ipairs({kept.id, id}) do C.qohttps_delete_request(done) end
    report("deleted both; status now " .. C.qohttps_get_request_status(id))
    return (same and next_ok) and "survived" or "lost"
end

return https

-- What the demo's service scripts share: checking that a function is in this build, waiting
-- for a request, reading out-buffers, and keeping values across the restart.
local ffi = require("ffi")
ffi.cdef("int getpid(void);")

local util = {}

-- Whether the executable exports `name` (a service that has not landed yet does not).
function util.has(C, name)
    return (pcall(function() return C[name] end))
end

-- Waits, a frame at a time, until request `id` is no longer pending; returns its status.
-- Gives up after `seconds` (default 30) and returns 1.
function util.wait(C, id, seconds)
    local deadline = love.timer.getTime() + (seconds or 30)
    local status = C.qohttps_get_request_status(id) -- any family reads any id
    while status == 1 and love.timer.getTime() < deadline do
        coroutine.yield()
        status = C.qohttps_get_request_status(id)
    end
    return status
end

-- Waits for request `id` (when one was made), reports how it ended, deletes it with
-- `delete` (the family's _delete_request) and returns its status.
function util.finish(C, report, what, id, delete)
    if id < 0 then
        report(what .. ": no request (" .. id .. ")")
        return id
    end
    local status = util.wait(C, id)
    report(string.format("%s: request %d ended with status %d", what, id, status))
    delete(id)
    return status
end

-- The text an out-buffer query gives.
function util.query(fn, capacity)
    capacity = capacity or 4096
    local buffer = ffi.new("char[?]", capacity + 1)
    local n = tonumber(fn(buffer, capacity))
    return ffi.string(buffer, n), n
end

-- Keeping values across the restart: a file in the save folder, stamped with the process id
-- so that a new run of the executable starts from the first pass again.
local STATE = "demo_state.txt"

function util.persist(values)
    local lines = {"pid=" .. ffi.C.getpid()}
    for service, t in pairs(values) do
        for k, v in pairs(t) do
            lines[#lines + 1] = service .. "." .. k .. "=" .. type(v):sub(1, 1) .. tostring(v)
        end
    end
    assert(love.filesystem.write(STATE, table.concat(lines, "\n") .. "\n"))
end

function util.restore()
    local text = love.filesystem.read(STATE)
    if not text or tonumber(text:match("^pid=(%d+)")) ~= ffi.C.getpid() then return nil end
    local values = {}
    for service, k, kind, raw in text:gmatch("([%w_]+)%.([%w_]+)=(%a)([^\n]*)") do
        values[service] = values[service] or {}
        values[service][k] = kind == "n" and tonumber(raw) or kind == "b" and raw == "true" or raw
    end
    return values
end

return util

-- The bad-input game's harness: the bad texts and ids, the calls counted by name, the waits,
-- the checks of an answer, and the table of rows, which the rows_*.lua modules fill in the
-- order main.lua requires them.
local ffi = require("ffi")
local check = require("check")
local C = require("trel_ffi")

local INT_MAX, INT_MIN = 2147483647, -2147483648
local SIZE_MAX = ffi.cast("size_t", -1)
local NOT_UTF8 = "bad \xff\xfe \xc3\x28 \xed\xa0\x80"
local LONG = string.rep("x", 1024 * 1024)
local HTTP_URL = os.getenv("E2E_HTTP_URL")
local CLOSED_URL = "https://127.0.0.1:" .. os.getenv("E2E_CLOSED_PORT") .. "/"

-- The text arguments every family gets: a null pointer, bytes that are not UTF-8, the empty
-- text and a very long text.
local TEXTS = {{"nil", nil}, {"not UTF-8", NOT_UTF8}, {"empty", ""}, {"1 MB", LONG}}
local TEXT_FAMILY = {
    ["nil"] = "nil", ["not UTF-8"] = "bad", ["empty"] = "empty", ["1 MB"] = "long"
}

-- Every call a row makes goes through F, which counts the calls by name: a row that names a
-- function it never called fails.
local calls = {}
local F = setmetatable({}, {
    __index = function(_, name)
        local fn = C[name]
        return function(...)
            calls[name] = (calls[name] or 0) + 1
            return fn(...)
        end
    end
})

local function frames(n)
    for _ = 1, n do coroutine.yield() end
end

-- Polls a request (through any family: they share one registry) until it is no longer
-- pending, at most `limit` frames; returns the last status.
local function await(id, limit)
    local status = C.qocloud_get_request_status(id)
    local n = 0
    while status == 1 and n < (limit or 20000) do
        coroutine.yield()
        n = n + 1
        status = C.qocloud_get_request_status(id)
    end
    return status
end

-- Waits up to `limit` frames for done() to hold; returns whether it did.
local function until_true(done, limit)
    for _ = 1, limit or 20000 do
        if done() then return true end
        coroutine.yield()
    end
    return done()
end

-- A returned text must be a text: not null, and then equal to `want` (or tested by want()).
local function text_is(p, want, what)
    if not check.ok(p ~= nil, what .. ": a text, not null") then return end
    local s = ffi.string(p)
    if type(want) == "function" then
        check.ok(want(s), what .. ": got " .. string.format("%q", s:sub(1, 200)))
    else
        check.eq(s, want, what)
    end
end

-- A request id the service made; its final status must be `want`. Deleted afterwards.
local function request_ends(id, want, what)
    if not check.ok(id > 0, what .. ": a request id, got " .. id) then return end
    check.eq(await(id), want, what .. ": the request's end")
    C.qocloud_delete_request(id)
    check.eq(C.qocloud_get_request_status(id), -1, what .. ": deleted")
end

------------------------------------------------------------------------------------------
-- The table
------------------------------------------------------------------------------------------
local rows = {}
local function row(name, what, run)
    rows[#rows + 1] = {name = name, what = what, run = run}
end

-- Requests of the services, made and finished on demand: one that lives (of another service
-- than the row's) and one that is gone (created, finished, deleted).
local function cloud_request()
    return C.qocloud_create_request_sync_slots("", "")
end
local function https_request()
    return C.qohttps_create_request_https("", CLOSED_URL, "")
end
local function finished(make)
    local id = make()
    await(id)
    return id
end
local function stale_id(make)
    local id = finished(make)
    C.qocloud_delete_request(id)
    return id
end

-- Ids that name no request: neither has a request status other than -1 nor a response.
local function bad_ids()
    return {{"-1", -1}, {"0", 0}, {"2^31-1", INT_MAX}, {"-2^31", INT_MIN},
            {"stale", stale_id(cloud_request)}}
end

-- The status and delete functions of a family: one shared registry behind every family.
local function request_rows(prefix)
    local status, delete = prefix .. "_get_request_status", prefix .. "_delete_request"
    row(status, "ids of no request", function()
        for _, id in ipairs(bad_ids()) do
            check.eq(F[status](id[2]), -1, status .. "(" .. id[1] .. ")")
        end
    end)
    row(status, "a request deleted while pending", function()
        local id = cloud_request()
        C.qocloud_delete_request(id)
        frames(10)
        check.eq(F[status](id), -1, status .. "(deleted while pending)")
    end)
    row(status, "another service's request", function()
        local make = prefix == "qocloud" and https_request or cloud_request
        local id = finished(make)
        local own = prefix == "qocloud" and C.qohttps_get_request_status(id) or
                    C.qocloud_get_request_status(id)
        check.ok(own == 0 or own == 9201, status .. ": the other request has ended: " .. own)
        check.eq(F[status](id), own, status .. "(another service's id) reads its status")
        C.qocloud_delete_request(id)
    end)
    row(delete, "ids of no request", function()
        local live = finished(cloud_request)
        for _, id in ipairs(bad_ids()) do
            check.eq(F[delete](id[2]), nil, delete .. "(" .. id[1] .. ") returns nothing")
        end
        check.eq(C.qocloud_get_request_status(live), 0, delete .. ": a live request stays")
        C.qocloud_delete_request(live)
    end)
    row(delete, "another service's request", function()
        local make = prefix == "qocloud" and https_request or cloud_request
        local id = finished(make)
        F[delete](id)
        check.eq(C.qocloud_get_request_status(id), -1, delete .. " deletes it for every family")
        F[delete](id) -- twice: now a stale id
        check.eq(C.qohttps_get_request_status(id), -1, delete .. " again: still gone")
    end)
end

-- A parameter setter: every bad key against a good value and every bad value against a good
-- key; the call returns, and the service takes good parameters afterwards.
local function param_rows(fn)
    for _, t in ipairs(TEXTS) do
        row(fn, "key " .. t[1], function()
            check.eq(F[fn](t[2], "value"), nil, fn .. "(key " .. t[1] .. ") returns")
        end)
        row(fn, "value " .. t[1], function()
            check.eq(F[fn]("e2e_bad_input", t[2]), nil, fn .. "(value " .. t[1] .. ") returns")
        end)
    end
end

-- A function without arguments has no bad argument: its rows call it out of order (before
-- its service is set up, twice) and check what that is defined to give.


-- Delivers a universal link as the system would (trelctl, in the background: its verb runs
-- on this thread's main queue, drained between frames); returns whether it was handled.
local link_count = 0
local function deliver(url)
    link_count = link_count + 1
    local out = os.getenv("TREL_DEVICE") .. "/e2e-openurl-" .. link_count .. ".txt"
    local function q(s) return "'" .. s:gsub("'", "'\\''") .. "'" end
    os.execute(q(os.getenv("E2E_TRELCTL")) .. " --device " .. q(os.getenv("TREL_DEVICE")) ..
               " openurl " .. q(url) .. " > " .. q(out) .. " 2>&1 &")
    local reply
    until_true(function()
        local f = io.open(out)
        if f then
            reply = f:read("*a")
            f:close()
        end
        return reply and reply:find("handled", 1, true) ~= nil
    end)
    return reply and reply:find('"handled": true', 1, true) ~= nil
end
local function links_delivered() return link_count end

return {
    ffi = ffi,
    check = check,
    C = C,
    INT_MAX = INT_MAX,
    INT_MIN = INT_MIN,
    SIZE_MAX = SIZE_MAX,
    NOT_UTF8 = NOT_UTF8,
    LONG = LONG,
    HTTP_URL = HTTP_URL,
    CLOSED_URL = CLOSED_URL,
    TEXTS = TEXTS,
    TEXT_FAMILY = TEXT_FAMILY,
    calls = calls,
    F = F,
    frames = frames,
    await = await,
    until_true = until_true,
    text_is = text_is,
    request_ends = request_ends,
    rows = rows,
    row = row,
    cloud_request = cloud_request,
    https_request = https_request,
    finished = finished,
    stale_id = stale_id,
    bad_ids = bad_ids,
    request_rows = request_rows,
    param_rows = param_rows,
    deliver = deliver,
    links_delivered = links_delivered,
}

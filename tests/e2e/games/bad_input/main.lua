-- Bad input through the FFI: one table, one row per (function, bad input), for every exported
-- function but qofb_a_log_and_crash (whose job is to end the process). Each row calls its
-- function with the bad input of its family and checks the answer: the neutral one (false, -1
-- in place of an id, the empty text and never null, 0), or the defined answer where the
-- function has one for that input (a bounded length, a request that ends with its service's
-- error code, "NaN" for an amount that is no number). Every row must return for the game to
-- reach the next; after the table, one good call per family shows the services still work.
-- No function takes a double: NaN and the infinities go in where a number is a text (the
-- amount of a price).
--
-- The runner gives: E2E_API_NAMES, the functions of the API list that need rows (the game
-- fails when one has none); E2E_HTTP_URL, a local plain-HTTP server; E2E_CLOSED_PORT; and
-- E2E_TRELCTL, to deliver universal links to this process. The game prints one line
-- "bad-input rows: name=count ..." that the runner checks against the API list itself.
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

------------------------------------------------------------------------------------------
-- host: out-buffer queries
------------------------------------------------------------------------------------------
row("trel_init_ios", "called twice", function()
    check.eq(F.trel_init_ios(), nil, "trel_init_ios returns nothing")
    check.eq(F.trel_init_ios(), nil, "trel_init_ios again returns nothing")
end)

for _, query in ipairs({"trel_get_current_locale", "trel_get_device_model",
                        "trel_get_nsuserdefaults_data"}) do
    -- The whole answer, for what a cut one must hold.
    local full
    do
        local b = ffi.new("char[?]", 65536)
        local n = tonumber(C[query](b, 65535))
        full = ffi.string(b, n)
    end
    row(query, "null buffer", function()
        for _, cap in ipairs({{"0", 0}, {"1", 1}, {"64", 64}, {"SIZE_MAX", SIZE_MAX}}) do
            check.eq(tonumber(F[query](nil, cap[2])), 0, query .. "(nil, " .. cap[1] .. ")")
        end
    end)
    row(query, "capacity 0", function()
        local b = ffi.new("char[4]", 0x7f, 0x7f, 0x7f, 0x7f)
        check.eq(tonumber(F[query](b, 0)), 0, query .. "(b, 0)")
        check.eq(b[0], 0x7f, query .. "(b, 0) writes nothing")
    end)
    row(query, "capacity 1", function()
        local b = ffi.new("char[4]", 0x7f, 0x7f, 0x7f, 0x7f)
        check.ok(#full > 1, query .. ": the answer is longer than one byte: " .. #full)
        -- The bounded length: one byte, the text's first, with no terminator after it.
        check.eq(tonumber(F[query](b, 1)), 1, query .. "(b, 1)")
        check.eq(ffi.string(b, 1), full:sub(1, 1), query .. "(b, 1) holds the first byte")
        check.eq(b[1], 0x7f, query .. "(b, 1) writes one byte only")
    end)
end

------------------------------------------------------------------------------------------
-- HTTPS
------------------------------------------------------------------------------------------
row("qohttps_init_service", "called twice", function()
    check.eq(F.qohttps_init_service(), true, "qohttps_init_service")
    check.eq(F.qohttps_init_service(), true, "qohttps_init_service again")
end)
request_rows("qohttps")

-- The URL: none makes no request; any other text makes one, and what curl cannot fetch
-- (not printable ASCII, no scheme, a closed port) ends with 9201.
row("qohttps_create_request_https", "URL nil", function()
    check.eq(F.qohttps_create_request_https("", nil, ""), -1, "create(URL nil)")
end)
for _, case in ipairs({{"not UTF-8", "https://127.0.0.1/" .. NOT_UTF8}, {"empty", ""},
                       {"1 MB", CLOSED_URL .. LONG}, {"no scheme", "127.0.0.1/x"}}) do
    row("qohttps_create_request_https", "URL " .. case[1], function()
        request_ends(F.qohttps_create_request_https("", case[2], ""), 9201,
                     "create(URL " .. case[1] .. ")")
    end)
end
-- The first text is not read.
for _, t in ipairs(TEXTS) do
    row("qohttps_create_request_https", "unused text " .. t[1], function()
        request_ends(F.qohttps_create_request_https(t[2], HTTP_URL, ""), 0,
                     "create(unused " .. t[1] .. ")")
    end)
end
-- The header block: none, empty and bytes that are not UTF-8 send the request; a field over
-- 64 KiB fails it.
for _, case in ipairs({{"nil", nil, 0}, {"not UTF-8", "X-Bad: " .. NOT_UTF8 .. "\n", 0},
                       {"empty", "", 0}, {"1 MB", "X-Long: " .. LONG .. "\n", 9201},
                       {"no colons", "\n\n\n" .. string.rep("garbage ", 1000), 0}}) do
    row("qohttps_create_request_https", "headers " .. case[1], function()
        request_ends(F.qohttps_create_request_https("", HTTP_URL, case[2]), case[3],
                     "create(headers " .. case[1] .. ")")
    end)
end

-- The response getters with ids of no response: -1, "", and "" with the length untouched.
local function response_ids()
    local ids = bad_ids()
    ids[#ids + 1] = {"another service's", finished(cloud_request)}
    ids[#ids + 1] = {"a failed request's", finished(https_request)}
    return ids
end
row("qohttps_get_https_response_code", "ids of no response", function()
    for _, id in ipairs(response_ids()) do
        check.eq(F.qohttps_get_https_response_code(id[2]), -1, "response code(" .. id[1] .. ")")
    end
end)
row("qohttps_get_https_response_headers", "ids of no response", function()
    for _, id in ipairs(response_ids()) do
        text_is(F.qohttps_get_https_response_headers(id[2]), "", "headers(" .. id[1] .. ")")
    end
end)
row("qohttps_get_https_response_data", "ids of no response", function()
    for _, id in ipairs(response_ids()) do
        local length = ffi.new("size_t[1]", 77)
        text_is(ffi.cast("const char *", F.qohttps_get_https_response_data(id[2], length)), "",
                "data(" .. id[1] .. ")")
        check.eq(tonumber(length[0]), 77, "data(" .. id[1] .. ") leaves the length alone")
        text_is(ffi.cast("const char *", F.qohttps_get_https_response_data(id[2], nil)), "",
                "data(" .. id[1] .. ", nil length)")
    end
end)
row("qohttps_get_https_response_data", "nil length with a stored body", function()
    local id = C.qohttps_create_request_https("", HTTP_URL, "")
    check.eq(await(id), 0, "a request to the local server")
    local p = F.qohttps_get_https_response_data(id, nil)
    local length = ffi.new("size_t[1]", 0)
    local q = C.qohttps_get_https_response_data(id, length)
    check.ok(p ~= nil and p == q, "data(id, nil) gives the body all the same")
    check.ok(tonumber(length[0]) > 0, "the body is there: " .. tonumber(length[0]))
    C.qohttps_delete_request(id)
end)
-- A request that still runs has no response yet; one to forget neither, so the response
-- that comes later is stored all the same.
row("qohttps_get_https_response_code", "a pending request's id", function()
    local id = C.qohttps_create_request_https("", HTTP_URL .. "slow", "")
    check.eq(C.qohttps_get_request_status(id), 1, "the slow request is pending")
    check.eq(F.qohttps_get_https_response_code(id), -1, "no response code while pending")
    text_is(F.qohttps_get_https_response_headers(id), "", "no headers while pending")
    local length = ffi.new("size_t[1]", 77)
    text_is(ffi.cast("const char *", F.qohttps_get_https_response_data(id, length)), "",
            "no body while pending")
    check.eq(tonumber(length[0]), 77, "the length untouched while pending")
    F.qohttps_delete_https_response(id)
    check.eq(await(id), 0, "the slow request ends")
    check.eq(C.qohttps_get_https_response_code(id), 200, "its response is stored")
    C.qohttps_delete_request(id)
    check.eq(C.qohttps_get_https_response_code(id), -1, "and forgotten with the request")
end)
-- A request deleted while it runs: its response, when it comes, is stored nowhere.
row("qohttps_get_https_response_code", "a request deleted while pending", function()
    local id = C.qohttps_create_request_https("", HTTP_URL, "")
    F.qohttps_delete_request(id)
    check.eq(await(C.qohttps_create_request_https("", HTTP_URL, "")), 0, "a later request ends")
    frames(10)
    check.eq(C.qohttps_get_request_status(id), -1, "the deleted request stays gone")
    check.eq(F.qohttps_get_https_response_code(id), -1, "no response code for it")
    text_is(C.qohttps_get_https_response_headers(id), "", "no headers for it")
    local length = ffi.new("size_t[1]", 77)
    text_is(ffi.cast("const char *", C.qohttps_get_https_response_data(id, length)), "",
            "no body for it")
    check.eq(tonumber(length[0]), 77, "the length untouched for it")
end)
row("qohttps_delete_https_response", "ids of no response", function()
    local kept = C.qohttps_create_request_https("", HTTP_URL, "")
    check.eq(await(kept), 0, "a stored response")
    local other = finished(cloud_request)
    for _, id in ipairs(bad_ids()) do
        check.eq(F.qohttps_delete_https_response(id[2]), nil, "delete response(" .. id[1] .. ")")
    end
    F.qohttps_delete_https_response(other)
    check.eq(C.qocloud_get_request_status(other), 0,
             "delete response(another service's id) leaves its request")
    check.eq(C.qohttps_get_https_response_code(kept), 200, "the stored response stays")
    C.qohttps_delete_request(kept)
    C.qocloud_delete_request(other)
end)

------------------------------------------------------------------------------------------
-- cloud save slots
------------------------------------------------------------------------------------------
row("qocloud_get_last_sync", "before anything", function()
    check.eq(F.qocloud_get_last_sync(), 0, "last sync before any")
end)
row("qocloud_get_status", "before initialise", function()
    check.eq(F.qocloud_get_status(), false, "cloud status before initialise")
end)
row("qocloud_shutdown", "before initialise", function()
    check.eq(F.qocloud_shutdown(), nil, "cloud shutdown returns")
    check.eq(C.qocloud_get_status(), false, "still unavailable")
end)
row("qocloud_do_signin", "before initialise", function()
    F.qocloud_do_signin()
    check.eq(C.qocloud_get_status(), false, "signin changes nothing")
end)
row("qocloud_do_signout", "before initialise", function()
    F.qocloud_do_signout()
    check.eq(C.qocloud_get_status(), false, "signout changes nothing")
end)
row("qocloud_initialize", "called twice", function()
    check.eq(F.qocloud_initialize(), true, "qocloud_initialize")
    check.eq(F.qocloud_initialize(), true, "qocloud_initialize again")
    check.eq(C.qocloud_get_status(), true, "available")
    C.qocloud_do_signout()
    C.qocloud_do_signin()
    check.eq(C.qocloud_get_status(), true, "signin and signout change nothing")
end)
request_rows("qocloud")

for _, t in ipairs(TEXTS) do
    row("qocloud_get_cached_file", "name " .. t[1], function()
        text_is(F.qocloud_get_cached_file(t[2]), "", "cached file(" .. t[1] .. ")")
    end)
end
-- Names and texts that are not UTF-8 (or none) are refused; any other text is a key the
-- store takes or silently refuses (over its limits), as the platform's does.
local NAME_ANSWER = {["nil"] = -1, ["not UTF-8"] = -1, ["empty"] = 0, ["1 MB"] = 0}
for _, t in ipairs(TEXTS) do
    row("qocloud_create_request_delete_file", "name " .. t[1], function()
        local id = F.qocloud_create_request_delete_file(t[2])
        if NAME_ANSWER[t[1]] == -1 then
            check.eq(id, -1, "delete file(" .. t[1] .. ")")
        else
            request_ends(id, NAME_ANSWER[t[1]], "delete file(" .. t[1] .. ")")
        end
    end)
    row("qocloud_create_request_push_slot", "name " .. t[1], function()
        local id = F.qocloud_create_request_push_slot(t[2], 0, "text", false)
        if NAME_ANSWER[t[1]] == -1 then
            check.eq(id, -1, "push slot(name " .. t[1] .. ")")
        else
            request_ends(id, NAME_ANSWER[t[1]], "push slot(name " .. t[1] .. ")")
        end
    end)
    row("qocloud_create_request_push_slot", "text " .. t[1], function()
        request_ends(C.qocloud_create_request_push_slot("e2e_bad_slot", 0, "before", false), 0,
                     "push slot(a good text first)")
        local id = F.qocloud_create_request_push_slot("e2e_bad_slot", 0, t[2], true)
        if NAME_ANSWER[t[1]] == -1 then
            check.eq(id, -1, "push slot(text " .. t[1] .. ")")
        else
            request_ends(id, NAME_ANSWER[t[1]], "push slot(text " .. t[1] .. ")")
        end
        -- What the store holds now: the empty text replaces the slot; a text over the
        -- store's limits is refused without a word and the slot keeps its value.
        request_ends(C.qocloud_create_request_sync_slots("e2e_bad_slot", ""), 0, "sync the slot")
        text_is(C.qocloud_get_cached_file("e2e_bad_slot"), t[1] == "empty" and "" or "before",
                "the slot after push slot(text " .. t[1] .. ")")
    end)
end
for _, n in ipairs({{"2^31-1", INT_MAX}, {"-2^31", INT_MIN}, {"-1", -1}}) do
    row("qocloud_create_request_push_slot", "slot number " .. n[1], function()
        request_ends(F.qocloud_create_request_push_slot("e2e_bad_slot", n[2], "t", false), 0,
                     "push slot(number " .. n[1] .. ")")
    end)
end
-- A null list is an empty one; one that is not UTF-8 names no key.
local LIST_ANSWER = {["nil"] = 0, ["not UTF-8"] = -1, ["empty"] = 0, ["1 MB"] = 0}
for _, t in ipairs(TEXTS) do
    for side = 1, 2 do
        row("qocloud_create_request_sync_slots", (side == 1 and "slots " or "legacy ") .. t[1],
            function()
                local what = "sync slots(" .. (side == 1 and "slots " or "legacy ") .. t[1] .. ")"
                local id = side == 1 and F.qocloud_create_request_sync_slots(t[2], "") or
                           F.qocloud_create_request_sync_slots("", t[2])
                if LIST_ANSWER[t[1]] == -1 then
                    check.eq(id, -1, what)
                else
                    request_ends(id, 0, what)
                end
            end)
    end
end

------------------------------------------------------------------------------------------
-- deep links
------------------------------------------------------------------------------------------
row("qodeeplink_get_status", "before initialise", function()
    check.eq(F.qodeeplink_get_status(), false, "deep-link status before initialise")
end)
row("qodeeplink_shutdown", "before initialise", function()
    check.eq(F.qodeeplink_shutdown(), nil, "deep-link shutdown returns")
    check.eq(C.qodeeplink_get_status(), false, "still unavailable")
end)
row("qodeeplink_get_deep_link", "before any link", function()
    text_is(F.qodeeplink_get_deep_link(), "", "deep link before any")
end)
row("qodeeplink_get_deep_link_epoch", "before any link", function()
    check.eq(F.qodeeplink_get_deep_link_epoch(), 0, "epoch before any link")
end)
row("qodeeplink_initialize", "called twice", function()
    check.eq(F.qodeeplink_initialize(), true, "qodeeplink_initialize")
    check.eq(F.qodeeplink_initialize(), true, "qodeeplink_initialize again")
    check.eq(C.qodeeplink_get_status(), true, "available")
end)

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

-- The filter: none and one that is not UTF-8 are the empty filter, which takes every link;
-- a very long one is a text no link holds.
for _, case in ipairs({{"1 MB", LONG, false}, {"nil", nil, true}, {"not UTF-8", NOT_UTF8, true},
                       {"empty", "", true}}) do
    row("qodeeplink_set_url_filter", case[1], function()
        check.eq(F.qodeeplink_set_url_filter(case[2]), nil, "set filter(" .. case[1] .. ")")
        local url = "https://trel-e2e.example/bad-input/" .. link_count
        check.eq(deliver(url), case[3], "a link after the filter " .. case[1])
        if case[3] then
            text_is(C.qodeeplink_get_deep_link(), url, "the link kept")
            check.ok(C.qodeeplink_get_deep_link_epoch() > 0, "the link's time kept")
        else
            check.ok(ffi.string(C.qodeeplink_get_deep_link()) ~= url, "the link refused")
        end
    end)
end

------------------------------------------------------------------------------------------
-- game centre
------------------------------------------------------------------------------------------
row("gkw_get_status", "before initialise", function()
    check.eq(F.gkw_get_status(), 0, "not signed in before initialise")
end)
row("gkw_ach_get_cached", "before any sync", function()
    text_is(F.gkw_ach_get_cached(), "", "achievements before any sync")
end)
row("gkw_shutdown", "before initialise", function()
    check.eq(F.gkw_shutdown(), nil, "gkw_shutdown does nothing")
    check.eq(C.gkw_get_status(), 0, "still not signed in")
end)
row("gkw_create_request_ach_sync", "before initialise", function()
    -- Nobody is signed in: the game centre refuses the load.
    request_ends(F.gkw_create_request_ach_sync(), 9101, "achievement sync before sign-in")
end)
row("gkw_initialize", "called twice", function()
    check.eq(F.gkw_initialize(), true, "gkw_initialize")
    check.eq(F.gkw_initialize(), true, "gkw_initialize again")
    -- The profile signs the player in: the sign-in ends whatever the second call did.
    check.ok(until_true(function() return C.gkw_get_status() == 1 end), "signed in")
end)
request_rows("gkw")
-- Always true: an identifier the game centre does not know (none among them) is logged.
for _, t in ipairs(TEXTS) do
    row("gkw_ach_unlock", t[1], function()
        check.eq(F.gkw_ach_unlock(t[2]), true, "unlock(" .. t[1] .. ")")
    end)
end
row("gkw_ach_reset_all", "nothing unlocked", function()
    check.eq(F.gkw_ach_reset_all(), true, "reset all")
end)
row("gkw_create_request_ach_sync", "after bad unlocks", function()
    request_ends(F.gkw_create_request_ach_sync(), 0, "achievement sync")
    text_is(C.gkw_ach_get_cached(), "", "no achievement came of the bad identifiers")
end)
row("gkw_ach_show", "called twice", function()
    check.eq(F.gkw_ach_show(), nil, "show achievements")
    check.eq(F.gkw_ach_show(), nil, "show achievements again, the first still up")
    frames(30)
end)
for _, t in ipairs(TEXTS) do
    for _, score in ipairs({{"0", 0}, {"2^31-1", INT_MAX}, {"-2^31", INT_MIN}}) do
        row("gkw_lb_submit_score", t[1] .. ", " .. score[1], function()
            check.eq(F.gkw_lb_submit_score(t[2], score[2]), nil,
                     "submit score(" .. t[1] .. ", " .. score[1] .. ")")
        end)
    end
    row("gkw_lb_show_board", t[1], function()
        check.eq(F.gkw_lb_show_board(t[2]), nil, "show board(" .. t[1] .. ")")
        frames(30) -- the profile answers the screen
    end)
end

------------------------------------------------------------------------------------------
-- store
------------------------------------------------------------------------------------------
row("skw_get_status", "before initialise", function()
    check.eq(F.skw_get_status(), false, "store status before initialise")
end)
row("skw_shutdown", "before initialise", function()
    check.eq(F.skw_shutdown(), nil, "store shutdown returns")
    check.eq(C.skw_get_status(), false, "still not initialised")
end)
row("skw_can_make_payments", "before initialise", function()
    check.eq(F.skw_can_make_payments(), true, "the device may pay, initialised or not")
end)
row("skw_get_cached_products", "before any sync", function()
    text_is(F.skw_get_cached_products(), "", "catalogue before any sync")
end)
row("skw_pop_purchased_skus", "nothing bought", function()
    text_is(F.skw_pop_purchased_skus(), "", "pop with nothing bought")
end)
row("skw_create_request_restore_purchases", "before initialise", function()
    -- Its outcome reaches the store only through the observer that initialising registers:
    -- until then the request stays pending, and deleting it is all the scripts can do.
    local id = F.skw_create_request_restore_purchases()
    check.ok(id > 0, "restore before initialise gives an id")
    frames(30)
    check.eq(C.skw_get_request_status(id), 1, "and stays pending")
    C.skw_delete_request(id)
end)
param_rows("skw_set_service_param")
row("skw_initialize", "called twice", function()
    check.eq(F.skw_initialize(), true, "skw_initialize")
    check.eq(F.skw_initialize(), true, "skw_initialize again")
    check.eq(C.skw_get_status(), true, "initialised")
end)
request_rows("skw")
-- None or not UTF-8: no request. Any other list: a request for the products it names,
-- which ends done with an empty catalogue (the store knows none of them).
for _, case in ipairs({{"nil", nil, -1}, {"not UTF-8", NOT_UTF8, -1}, {"empty", "", 0},
                       {"1 MB", LONG, 0}, {"separators", string.rep(";", 10000), 0}}) do
    row("skw_create_request_sync_products", case[1], function()
        local id = F.skw_create_request_sync_products(case[2])
        if case[3] == -1 then
            check.eq(id, -1, "sync products(" .. case[1] .. ")")
        else
            request_ends(id, 0, "sync products(" .. case[1] .. ")")
            text_is(C.skw_get_cached_products(), "", "no catalogue of " .. case[1])
        end
    end)
end
-- Nothing to buy for any of them: no request.
for _, t in ipairs(TEXTS) do
    row("skw_create_request_purchase_product", t[1], function()
        check.eq(F.skw_create_request_purchase_product(t[2]), -1, "purchase(" .. t[1] .. ")")
    end)
end
row("skw_create_request_restore_purchases", "nothing bought", function()
    request_ends(F.skw_create_request_restore_purchases(), 0, "restore with nothing bought")
    text_is(C.skw_pop_purchased_skus(), "", "nothing restored")
end)
-- The amount: none or not UTF-8 gives ""; any other text is made a decimal, which is "NaN"
-- when the text is no number (infinities and NaN included); a decimal has no negative zero.
local function is_price(s) return s:find("1.50", 1, true) ~= nil end
for _, case in ipairs({{"nil", nil, ""}, {"not UTF-8", NOT_UTF8, ""}, {"empty", "", "NaN"},
                       {"1 MB", LONG, "NaN"}, {"1 MB of digits", string.rep("9", 1024 * 1024), "NaN"},
                       {"NaN", "NaN", "NaN"}, {"inf", "inf", "NaN"}, {"-inf", "-inf", "NaN"},
                       {"1e400", "1e400", "NaN"}, {"-0", "-0", "$0.00"}}) do
    row("skw_get_formatted_currency", "amount " .. case[1], function()
        text_is(F.skw_get_formatted_currency(case[2], "en_US"), case[3],
                "currency(amount " .. case[1] .. ")")
    end)
end
-- The locale: none or not UTF-8 gives ""; any other text is a locale to the platform, which
-- makes one of any identifier (the root locale at worst) and formats the amount.
for _, case in ipairs({{"nil", nil, ""}, {"not UTF-8", NOT_UTF8, ""}, {"empty", "", is_price},
                       {"1 MB", LONG, is_price}, {"no locale", "zz_ZZ@currency=QQQ", is_price}}) do
    row("skw_get_formatted_currency", "locale " .. case[1], function()
        text_is(F.skw_get_formatted_currency("1.5", case[2]), case[3],
                "currency(locale " .. case[1] .. ")")
    end)
end
row("skw_request_review", "twice in a row", function()
    check.eq(F.skw_request_review(), nil, "request review")
    check.eq(F.skw_request_review(), nil, "request review again")
    frames(30)
end)

------------------------------------------------------------------------------------------
-- privacy consent
------------------------------------------------------------------------------------------
row("qogump_get_consent_status", "before initialise", function()
    check.eq(F.qogump_get_consent_status(), -1, "consent status before initialise")
end)
row("qogump_reset_consent_status", "before initialise", function()
    check.eq(F.qogump_reset_consent_status(), nil, "reset returns")
    check.eq(C.qogump_get_consent_status(), -1, "reset before initialise changes nothing")
end)
row("qogump_create_request_show_consent_form", "before the status is known", function()
    check.eq(F.qogump_create_request_show_consent_form(), -1, "consent form before an update")
end)
row("qogump_create_request_show_consent_options", "before the status is known", function()
    -- A request all the same; no options form is required before an update.
    request_ends(F.qogump_create_request_show_consent_options(), 9803, "options before an update")
end)
row("qogump_create_request_sync_consent_status", "before initialise", function()
    -- The update runs all the same; the status stays unknown to the scripts until then.
    request_ends(F.qogump_create_request_sync_consent_status(), 0, "consent update before init")
    check.eq(C.qogump_get_consent_status(), -1, "consent status still -1 before initialise")
end)
param_rows("qogump_set_service_param")
row("qogump_init_service", "called twice", function()
    check.eq(F.qogump_init_service(), true, "qogump_init_service")
    check.eq(F.qogump_init_service(), true, "qogump_init_service again")
end)
request_rows("qogump")
-- Test settings are taken byte for byte; none changes nothing; an update still succeeds.
for _, fn in ipairs({"qogump_add_consent_test_device", "qogump_add_consent_test_geography"}) do
    for _, t in ipairs({TEXTS[1], TEXTS[2], TEXTS[3], TEXTS[4], {"no geography", "mars"}}) do
        row(fn, t[1], function()
            check.eq(F[fn](t[2]), nil, fn .. "(" .. t[1] .. ")")
            request_ends(C.qogump_create_request_sync_consent_status(), 0,
                         "an update after " .. fn .. "(" .. t[1] .. ")")
        end)
    end
end
row("qogump_create_request_sync_consent_status", "after bad test settings", function()
    request_ends(F.qogump_create_request_sync_consent_status(), 0, "consent update")
    local status = C.qogump_get_consent_status()
    check.ok(status >= 0 and status <= 3, "a consent status after the update: " .. status)
end)

------------------------------------------------------------------------------------------
-- video ads
------------------------------------------------------------------------------------------
for _, t in ipairs(TEXTS) do
    row("qoadmob_has_video_ad", t[1] .. " before the start", function()
        check.eq(F.qoadmob_has_video_ad(t[2]), false, "has ad(" .. t[1] .. ") before the start")
    end)
    row("qoadmob_create_request_show_video_ad", t[1] .. " before the start", function()
        check.eq(F.qoadmob_create_request_show_video_ad(t[2]), -1,
                 "show ad(" .. t[1] .. ") before the start")
    end)
    row("qoadmob_cache_video_ad", t[1] .. " before the start", function()
        check.eq(F.qoadmob_cache_video_ad(t[2]), nil, "cache ad(" .. t[1] .. ") before the start")
    end)
end
param_rows("qoadmob_set_service_param")
row("qoadmob_init_service", "called twice", function()
    C.qoadmob_set_service_param("admob_unitid", "ca-app-pub-3940256099942544/4411468910")
    check.eq(F.qoadmob_init_service(), true, "qoadmob_init_service")
    check.eq(F.qoadmob_init_service(), true, "qoadmob_init_service again")
    -- Started once the tracking answer is in: the cache takes a kind from then on.
    check.ok(until_true(function()
        C.qoadmob_cache_video_ad("interstitial")
        frames(20)
        return C.qoadmob_has_video_ad("interstitial")
    end, 500), "the ads SDK started")
    C.qoadmob_set_service_param("admob_unitid", "ca-app-pub-3940256099942544/1712485313")
end)
request_rows("qoadmob")
-- None: no kind at all. Any other text, not UTF-8 included, is a rewarded ad's kind.
for _, t in ipairs(TEXTS) do
    local kind = TEXT_FAMILY[t[1]]
    row("qoadmob_has_video_ad", t[1], function()
        local want = kind ~= "nil" and C.qoadmob_has_video_ad("rewarded")
        check.eq(F.qoadmob_has_video_ad(t[2]), want, "has ad(" .. t[1] .. ")")
    end)
    row("qoadmob_create_request_show_video_ad", t[1] .. " with no rewarded ad", function()
        check.eq(C.qoadmob_has_video_ad("rewarded"), false, "no rewarded ad yet")
        check.eq(F.qoadmob_create_request_show_video_ad(t[2]), -1, "show ad(" .. t[1] .. ")")
    end)
end
row("qoadmob_cache_video_ad", "nil", function()
    check.eq(F.qoadmob_cache_video_ad(nil), nil, "cache ad(nil)")
    frames(20)
    check.eq(C.qoadmob_has_video_ad("rewarded"), false, "no ad cached for nil")
end)
row("qoadmob_cache_video_ad", "not UTF-8", function()
    F.qoadmob_cache_video_ad(NOT_UTF8)
    check.ok(until_true(function() return C.qoadmob_has_video_ad("rewarded") end, 2000),
             "a kind that is not UTF-8 caches a rewarded ad")
    check.eq(C.qoadmob_has_video_ad(NOT_UTF8), true, "has ad(not UTF-8) is the rewarded one")
end)
row("qoadmob_cache_video_ad", "1 MB", function()
    F.qoadmob_cache_video_ad(LONG)
    check.ok(until_true(function() return C.qoadmob_has_video_ad("rewarded") end, 2000),
             "a 1 MB kind caches a rewarded ad")
    check.eq(C.qoadmob_has_video_ad(LONG), true, "has ad(1 MB) is the rewarded one")
end)

------------------------------------------------------------------------------------------
-- analytics, crash log, push messaging, remote configuration, dynamic links
------------------------------------------------------------------------------------------
row("qofb_rc_get_remote_config_keys", "before set-up", function()
    -- The one text getter that is defined to give a null pointer: before the client exists.
    check.ok(F.qofb_rc_get_remote_config_keys() == nil, "keys before set-up are null")
end)
row("qofb_rc_get_remote_config_string", "before set-up", function()
    for _, t in ipairs(TEXTS) do
        check.ok(F.qofb_rc_get_remote_config_string(t[2]) == nil,
                 "value(" .. t[1] .. ") before set-up is null")
    end
end)
row("qofb_rc_create_request_sync_remote_config", "before set-up", function()
    -- Without a client nothing is fetched: the request stays pending until deleted.
    local id = F.qofb_rc_create_request_sync_remote_config()
    check.ok(id > 0, "a sync before set-up still gives an id")
    frames(20)
    check.eq(C.qofb_get_request_status(id), 1, "and stays pending")
    C.qofb_delete_request(id)
end)
row("qofb_m_get_messaging_token", "before set-up", function()
    text_is(F.qofb_m_get_messaging_token(), "", "token before any report")
end)
row("qofb_dl_get_deep_link", "before any link", function()
    text_is(F.qofb_dl_get_deep_link(), "", "dynamic link before any")
end)
row("qofb_cr_set_collection", "before initialise", function()
    check.eq(F.qofb_cr_set_collection(false), nil, "collection off")
    check.eq(F.qofb_cr_set_collection(true), nil, "collection on")
end)
param_rows("qofb_set_service_param")
row("qofb_initialize", "called twice", function()
    check.eq(F.qofb_initialize(), true, "qofb_initialize")
    check.eq(F.qofb_initialize(), true, "qofb_initialize again")
end)
request_rows("qofb")
for _, fn in ipairs({"qofb_a_init_service", "qofb_m_init_service", "qofb_rc_init_service",
                     "qofb_dl_init_service"}) do
    row(fn, "called twice", function()
        check.eq(F[fn](), true, fn)
        check.eq(F[fn](), true, fn .. " again")
    end)
end
for _, t in ipairs(TEXTS) do
    row("qofb_a_log_analytics_event", "name " .. t[1], function()
        check.eq(F.qofb_a_log_analytics_event(t[2], "level", "3"), nil, "event(" .. t[1] .. ")")
    end)
    row("qofb_a_log_analytics_event", "parameter name " .. t[1], function()
        check.eq(F.qofb_a_log_analytics_event("e2e_bad", t[2], "3"), nil,
                 "event(parameter " .. t[1] .. ")")
    end)
    row("qofb_a_log_analytics_event", "parameter value " .. t[1], function()
        check.eq(F.qofb_a_log_analytics_event("e2e_bad", "level", t[2]), nil,
                 "event(value " .. t[1] .. ")")
    end)
    row("qofb_rc_get_remote_config_string", t[1], function()
        text_is(F.qofb_rc_get_remote_config_string(t[2]), "", "value(" .. t[1] .. ")")
    end)
    row("qofb_dl_check_link", t[1], function()
        check.eq(F.qofb_dl_check_link(t[2]), false, "check link(" .. t[1] .. ")")
        text_is(C.qofb_dl_get_deep_link(), "", "no dynamic link came of " .. t[1])
    end)
end
-- What the events above left in the device's analytics record: an event only where the
-- name is a usable text; a parameter only where its name and value are (none for a null
-- name, none at all for a value that is null or not UTF-8).
row("qofb_a_log_analytics_event", "what the bad ones recorded", function()
    F.qofb_a_log_analytics_event("e2e_marker", nil, nil)
    local file = os.getenv("TREL_DEVICE") .. "/backend/analytics.jsonl"
    local text = ""
    check.ok(until_true(function()
        local f = io.open(file)
        if f then
            text = f:read("*a")
            f:close()
        end
        return text:find('"name":"e2e_marker"', 1, true) ~= nil
    end), "the marker event is recorded")
    local bad, withLevel, other = 0, 0, 0
    for line in text:gmatch("[^\n]+") do
        if line:find('"name":"e2e_bad"', 1, true) then
            bad = bad + 1
            if line:find('"level"', 1, true) then withLevel = withLevel + 1 end
        elseif line:find('"name":""', 1, true) or line:find("xxxxxxxx", 1, true) or
               line:find('"level":"3"', 1, true) then
            other = other + 1
        end
    end
    -- parameter name nil, "" and 1 MB (dropped), value "" and 1 MB (dropped)
    check.eq(bad, 5, "events of the bad parameters recorded")
    check.eq(withLevel, 1, "one of them with its parameter (the empty value)")
    check.eq(other, 0, "no event of a bad name")
end)
-- A link whose escapes decode to bytes that are not UTF-8 carries no link: the last dynamic
-- link is a text the scripts can read as UTF-8, always.
for _, case in ipairs({{"escapes not UTF-8", "game://x?deep_link_id=https%3A%2F%2Fa.example%2F%FF%FE"},
                       {"escaped surrogate", "https://x.page.link/?link=https%3A%2F%2F%ED%A0%80.example%2F"},
                       {"escaped NUL", "game://x?deep_link_id=https%3A%2F%2Fa.example%2F%00x"}}) do
    row("qofb_dl_check_link", case[1], function()
        check.eq(F.qofb_dl_check_link(case[2]), false, "check link(" .. case[1] .. ")")
        text_is(C.qofb_dl_get_deep_link(), "", "no dynamic link came of " .. case[1])
    end)
end
row("qofb_rc_get_remote_config_keys", "before a fetch", function()
    text_is(F.qofb_rc_get_remote_config_keys(),
            function(s) return s == "" or s:sub(-1) == "," end, "keys after set-up are a text")
end)
row("qofb_rc_create_request_sync_remote_config", "twice at once", function()
    local a = F.qofb_rc_create_request_sync_remote_config()
    local b = F.qofb_rc_create_request_sync_remote_config()
    request_ends(a, 0, "first of two remote-configuration syncs")
    request_ends(b, 0, "second of two remote-configuration syncs")
end)
row("qofb_m_get_messaging_token", "after set-up", function()
    text_is(F.qofb_m_get_messaging_token(), function() return true end, "token after set-up")
end)

------------------------------------------------------------------------------------------
-- Good calls: the process goes on, and every service still works.
------------------------------------------------------------------------------------------
local function good_calls()
    local b = ffi.new("char[64]")
    local n = tonumber(C.trel_get_device_model(b, 63))
    check.eq(ffi.string(b, n), os.getenv("E2E_MODEL"), "good: device model")
    n = tonumber(C.trel_get_current_locale(b, 63))
    check.eq(ffi.string(b, n), os.getenv("E2E_LOCALE"), "good: locale")

    local id = C.qohttps_create_request_https("", HTTP_URL, "X-E2E: yes\n")
    check.eq(await(id), 0, "good: an HTTP request")
    check.eq(C.qohttps_get_https_response_code(id), 200, "good: its code")
    local length = ffi.new("size_t[1]")
    local body = C.qohttps_get_https_response_data(id, length)
    check.eq(ffi.string(body, length[0]), "bad-input e2e: X-E2E=yes", "good: its body")
    C.qohttps_delete_request(id)

    id = C.qocloud_create_request_push_slot("e2e_slot", 0, "kept", false)
    check.eq(await(id), 0, "good: a cloud push")
    C.qocloud_delete_request(id)
    id = C.qocloud_create_request_sync_slots("e2e_slot", "")
    check.eq(await(id), 0, "good: a cloud sync")
    C.qocloud_delete_request(id)
    text_is(C.qocloud_get_cached_file("e2e_slot"), "kept", "good: the slot read back")
    check.ok(C.qocloud_get_last_sync() > 0, "good: a sync time")

    C.qodeeplink_set_url_filter("trel-e2e")
    local url = "https://trel-e2e.example/good"
    check.eq(deliver(url), true, "good: a deep link")
    text_is(C.qodeeplink_get_deep_link(), url, "good: the deep link kept")

    id = C.gkw_create_request_ach_sync()
    check.eq(await(id), 0, "good: an achievement sync")
    C.gkw_delete_request(id)
    check.eq(C.gkw_get_status(), 1, "good: still signed in")

    id = C.skw_create_request_sync_products("com.trel.demo.coins100;com.trel.demo.noads")
    check.eq(await(id), 0, "good: a product sync")
    C.skw_delete_request(id)
    text_is(C.skw_get_cached_products(),
            function(s) return s:find("com.trel.demo.coins100;", 1, true) ~= nil end,
            "good: the catalogue")
    id = C.skw_create_request_purchase_product("com.trel.demo.coins100")
    check.eq(await(id), 0, "good: a purchase")
    C.skw_delete_request(id)
    text_is(C.skw_pop_purchased_skus(), "com.trel.demo.coins100:purchased;", "good: the pop")
    text_is(C.skw_get_formatted_currency("0.99", "en_US"), "$0.99", "good: a price")

    id = C.qogump_create_request_sync_consent_status()
    check.eq(await(id), 0, "good: a consent update")
    C.qogump_delete_request(id)

    check.eq(C.qoadmob_has_video_ad("rewarded"), true, "good: a rewarded ad is cached")
    id = C.qoadmob_create_request_show_video_ad("rewarded")
    check.eq(await(id), 0, "good: a rewarded ad watched")
    C.qoadmob_delete_request(id)

    local gift = "https://trel-e2e.example/gift"
    check.eq(C.qofb_dl_check_link("game://x?deep_link_id=https%3A%2F%2Ftrel-e2e.example%2Fgift"),
             true, "good: a dynamic link")
    text_is(C.qofb_dl_get_deep_link(), gift, "good: the dynamic link kept")

    id = C.qofb_rc_create_request_sync_remote_config()
    check.eq(await(id), 0, "good: a remote-configuration sync")
    C.qofb_delete_request(id)
    text_is(C.qofb_rc_get_remote_config_string("welcome_text"), "Welcome, adventurer",
            "good: a remote value")
    text_is(C.qofb_rc_get_remote_config_keys(),
            function(s) return s:find("welcome_text,", 1, true) ~= nil end, "good: the keys")
end

------------------------------------------------------------------------------------------
-- Run
------------------------------------------------------------------------------------------
local function script()
    local rowsPer = {}
    for i, r in ipairs(rows) do
        local before = calls[r.name] or 0
        r.run()
        if check.ok((calls[r.name] or 0) > before,
                    "row " .. i .. " (" .. r.name .. ", " .. r.what .. ") calls its function") then
            rowsPer[r.name] = (rowsPer[r.name] or 0) + 1
        end
        frames(1)
    end
    -- The functions named by the runner, from the API list: each must have had a row.
    local wanted = os.getenv("E2E_API_NAMES") or ""
    local count = 0
    for name in wanted:gmatch("[%w_]+") do
        count = count + 1
        check.ok(rowsPer[name] ~= nil, name .. " has a bad-input row")
    end
    check.ok(count > 0, "the runner named the functions to cover")
    local names = {}
    for name, n in pairs(rowsPer) do names[#names + 1] = name .. "=" .. n end
    table.sort(names)
    print("bad-input rows: " .. table.concat(names, " "))
    print(#rows .. " rows")
    good_calls()
end

local co = coroutine.create(script)

function love.update()
    local ok, err = coroutine.resume(co)
    if not ok then error(debug.traceback(co, err), 0) end
    if coroutine.status(co) == "dead" then check.finish() end
end

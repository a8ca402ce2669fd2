-- The bad-input rows of the host's out-buffer queries and HTTPS (main.lua says what a row is).
local h = require("harness")
local ffi, check, C, SIZE_MAX, NOT_UTF8, LONG = h.ffi, h.check, h.C, h.SIZE_MAX, h.NOT_UTF8, h.LONG
local HTTP_URL, CLOSED_URL, TEXTS, F, frames = h.HTTP_URL, h.CLOSED_URL, h.TEXTS, h.F, h.frames
local await, text_is, request_ends, row = h.await, h.text_is, h.request_ends, h.row
local cloud_request, https_request, finished = h.cloud_request, h.https_request, h.finished
local bad_ids, request_rows = h.bad_ids, h.request_rows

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

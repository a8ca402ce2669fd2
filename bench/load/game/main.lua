-- The load benchmarks' game, run by trel_load_bench (bench/load/load_bench.cpp) on a fresh
-- device folder. LOAD_MODE picks what it does:
--   requests  rounds of 10,000 live requests of every service family, all polled every frame
--             (made LOAD_PER_FRAME at a time; by default all in the round's first frame)
--   https     rounds of 1,000 HTTPS requests created in one frame
--   idle      a running game for device-control clients; ends on the link .../quit
--   restart   restarts again and again, each pass leaving requests alive for the next
--   hold      10 to 10,000 requests held pending, polled every frame: poll time by count
-- Each check that fails prints "FAIL: ..." and the process ends with status 1; lines for
-- the driver start with "LOAD ". Memory is this process's (trel's) own, from /proc/self.
local ffi = require("ffi")
local C = require("trel_ffi")

local MODE = os.getenv("LOAD_MODE") or "requests"
local URL = os.getenv("LOAD_URL") or ""
local BODY_SIZE = tonumber(os.getenv("LOAD_BODY_SIZE") or "1024")
local ROUNDS = tonumber(os.getenv("LOAD_ROUNDS") or "5")
local REQUESTS = tonumber(os.getenv("LOAD_REQUESTS") or "10000")
local PER_FRAME = tonumber(os.getenv("LOAD_PER_FRAME") or tostring(REQUESTS))
local PASSES = tonumber(os.getenv("LOAD_PASSES") or "1000")
local LIMIT = tonumber(os.getenv("LOAD_LIMIT_S") or "300") -- a request never ending: lost

local now = love.timer.getTime
local failures = 0

local function out(fmt, ...)
    print("LOAD " .. string.format(fmt, ...))
    io.stdout:flush()
end

local function fail(fmt, ...)
    failures = failures + 1
    if failures <= 20 then print("FAIL: " .. string.format(fmt, ...)) end
end

local function finish()
    out("failures %d", failures)
    io.stdout:flush()
    os.exit(failures == 0 and 0 or 1)
end

-- VmRSS and VmHWM in KiB.
local function memory()
    local f = io.open("/proc/self/status")
    local text = f:read("*a")
    f:close()
    return tonumber(text:match("VmRSS:%s*(%d+)")), tonumber(text:match("VmHWM:%s*(%d+)"))
end

-- The body the server sends for /kib: byte i is (i * 13) mod 256, i from 0.
local expected_body
do
    local bytes = {}
    for i = 0, BODY_SIZE - 1 do bytes[#bytes + 1] = string.char((i * 13) % 256) end
    expected_body = table.concat(bytes)
end

-- Each family of requests: how to make one, its status and delete functions, and what a
-- request of it must have ended with.
local function https_check(id)
    local code = C.qohttps_get_https_response_code(id)
    local size = ffi.new("size_t[1]")
    local p = C.qohttps_get_https_response_data(id, size)
    if code ~= 200 or tonumber(size[0]) ~= BODY_SIZE or
        ffi.string(p, size[0]) ~= expected_body then
        return string.format("code %d, %d bytes", code, tonumber(size[0]))
    end
    C.qohttps_delete_https_response(id)
end

local SKUS = "com.trel.demo.coins100;com.trel.demo.noads;com.trel.demo.club.monthly"
local families = {
    https = {make = function() return C.qohttps_create_request_https(nil, URL, "") end,
             status = C.qohttps_get_request_status, delete = C.qohttps_delete_request,
             check = https_check},
    cloud_push = {make = function(i)
                      return C.qocloud_create_request_push_slot("load_slot_" .. (i % 20), 0,
                                                                "slot text " .. i, false)
                  end,
                  status = C.qocloud_get_request_status, delete = C.qocloud_delete_request},
    cloud_sync = {make = function()
                      return C.qocloud_create_request_sync_slots("load_slot_1,load_slot_2", "")
                  end,
                  status = C.qocloud_get_request_status, delete = C.qocloud_delete_request},
    gc_sync = {make = function() return C.gkw_create_request_ach_sync() end,
               status = C.gkw_get_request_status, delete = C.gkw_delete_request},
    store_sync = {make = function() return C.skw_create_request_sync_products(SKUS) end,
                  status = C.skw_get_request_status, delete = C.skw_delete_request},
    store_restore = {make = function() return C.skw_create_request_restore_purchases() end,
                     status = C.skw_get_request_status, delete = C.skw_delete_request},
    store_buy = {make = function() return C.skw_create_request_purchase_product(
                     "com.trel.demo.coins100") end,
                 status = C.skw_get_request_status, delete = C.skw_delete_request},
    consent_sync = {make = function() return C.qogump_create_request_sync_consent_status() end,
                    status = C.qogump_get_request_status, delete = C.qogump_delete_request},
    remote_config = {make = function() return C.qofb_rc_create_request_sync_remote_config() end,
                     status = C.qofb_get_request_status, delete = C.qofb_delete_request},
    ad = {status = C.qoadmob_get_request_status, delete = C.qoadmob_delete_request},
}

-- The share of each family in a round of `total` requests (the rest is HTTPS). No purchases:
-- a catalogue sync empties the catalogue until it ends, and a purchase needs it, so a game
-- buys between syncs (start_services buys once).
local function plan(total)
    local shares = {cloud_push = 0.05, cloud_sync = 0.15, gc_sync = 0.15, store_sync = 0.10,
                    store_restore = 0.05, consent_sync = 0.10,
                    remote_config = 0.10}
    local list, used = {}, 0
    for name, share in pairs(shares) do
        local n = math.floor(total * share)
        for _ = 1, n do list[#list + 1] = name end
        used = used + n
    end
    for _ = 1, total - used do list[#list + 1] = "https" end
    -- A fixed shuffle, so that every frame of the ramp makes some of each.
    local seed = 12345
    for i = #list, 2, -1 do
        seed = (seed * 1103515245 + 12345) % 2147483648
        local j = seed % i + 1
        list[i], list[j] = list[j], list[i]
    end
    return list
end

-- The live requests: parallel arrays, ended ones swapped out.
local live = {ids = {}, kinds = {}, polls = {}, born = {}, n = 0}
local statuses = {}
local ended_by_kind = {}

local last_id = 0 -- the highest id seen: every id up to it was issued

local function add(kind, id)
    if id < 0 then
        fail("%s: no request made (%d)", kind, id)
        return
    end
    if id > last_id then last_id = id end
    local n = live.n + 1
    live.ids[n], live.kinds[n], live.polls[n], live.born[n] = id, kind, families[kind].status, now()
    live.n = n
end

-- Polls every live request once; returns the seconds the polls took.
local function poll_all()
    local ids, polls = live.ids, live.polls
    local t0 = now()
    for i = 1, live.n do
        statuses[i] = polls[i](ids[i])
    end
    return now() - t0
end

-- Checks and deletes the requests that ended in the last poll.
local function reap()
    local t = now()
    local i = 1
    while i <= live.n do
        local status, kind, id = statuses[i], live.kinds[i], live.ids[i]
        local gone = false
        if status ~= 1 then
            local family = families[kind]
            if status ~= 0 then
                fail("%s request %d ended with %d", kind, id, status)
            elseif family.check then
                local wrong = family.check(id)
                if wrong then fail("%s request %d: %s", kind, id, wrong) end
            end
            family.delete(id)
            if family.status(id) ~= -1 then fail("%s request %d outlived its delete", kind, id) end
            ended_by_kind[kind] = (ended_by_kind[kind] or 0) + 1
            gone = true
        elseif t - live.born[i] > LIMIT then
            fail("%s request %d still pending after %d s", kind, id, LIMIT)
            families[kind].delete(id)
            gone = true
        end
        if gone then
            local n = live.n
            live.ids[i], live.kinds[i], live.polls[i], live.born[i], statuses[i] =
                live.ids[n], live.kinds[n], live.polls[n], live.born[n], statuses[n]
            live.ids[n], live.kinds[n], live.polls[n], live.born[n], statuses[n] =
                nil, nil, nil, nil, nil
            live.n = n - 1
        else
            i = i + 1
        end
    end
end

-- Frames until `done()` holds (a frame: drain the main queue, then `each`); false after
-- `seconds`.
local function frames_until(done, seconds, each)
    local deadline = now() + seconds
    while not done() do
        if now() > deadline then return false end
        love.event.pump()
        if each then each() end
        love.timer.sleep(0.001)
    end
    return true
end

-- Starts every service, signs in to the game centre, syncs the catalogue and buys once.
local function start_services()
    local started = {
        https = C.qohttps_init_service(), cloud = C.qocloud_initialize(),
        gamecenter = C.gkw_initialize(), store = C.skw_initialize(),
        consent = C.qogump_init_service(), remote_config = C.qofb_rc_init_service(),
    }
    C.qoadmob_set_service_param("admob_unitid", "ca-app-pub-3940256099942544/1712485313")
    started.ads = C.qoadmob_init_service()
    C.qodeeplink_initialize()
    for name, ok in pairs(started) do
        if not ok then fail("%s did not start", name) end
    end
    if not frames_until(function() return C.gkw_get_status() == 1 end, 30) then
        fail("game centre: not signed in")
    end
    local id = C.skw_create_request_sync_products(SKUS)
    if not frames_until(function() return C.skw_get_request_status(id) ~= 1 end, 30) or
        C.skw_get_request_status(id) ~= 0 then
        fail("catalogue sync: %d", C.skw_get_request_status(id))
    end
    C.skw_delete_request(id)
    id = families.store_buy.make()
    if not frames_until(function() return C.skw_get_request_status(id) ~= 1 end, 30) or
        C.skw_get_request_status(id) ~= 0 then
        fail("purchase: %d", C.skw_get_request_status(id))
    end
    C.skw_delete_request(id)
end

-- Video ads, one at a time as a person watches them: the sandbox shows one screen at a time,
-- so an ad is shown only while no purchase is live. Caches when nothing is cached.
local ads = {id = nil, shown = 0, asked = 0, max = 20}
local function ads_step(purchases_live)
    if ads.id then
        local status = C.qoadmob_get_request_status(ads.id)
        if status ~= 1 then
            if status ~= 0 then fail("ad request %d ended with %d", ads.id, status) end
            C.qoadmob_delete_request(ads.id)
            ads.id = nil
            ads.shown = ads.shown + 1
        end
        return
    end
    if ads.shown >= ads.max or purchases_live then return end
    if C.qoadmob_has_video_ad("rewarded") then
        ads.id = C.qoadmob_create_request_show_video_ad("rewarded")
        if ads.id < 0 then
            fail("ad: no request made")
            ads.id = nil
        end
    elseif now() - ads.asked > 0.05 then
        ads.asked = now()
        C.qoadmob_cache_video_ad("rewarded")
    end
end

local function median(t)
    if #t == 0 then return 0 end
    local s = {}
    for i, v in ipairs(t) do s[i] = v end
    table.sort(s)
    return s[math.floor((#s + 1) / 2)]
end

-- One round: `total` requests made `per_frame` at a time (all at once when per_frame is
-- total), every live one polled every frame until all have ended and been deleted.
local function round(r, total, per_frame, with_ads)
    collectgarbage("collect")
    local rss0 = memory()
    local list = plan(total)
    if not with_ads then
        for i = 1, #list do list[i] = "https" end
    end
    local only = os.getenv("LOAD_ONLY") -- one family only, for finding what a frame waits for
    if only then
        for i = 1, #list do list[i] = only end
    end
    local made, frames, peak_live, peak_rss = 0, 0, 0, rss0
    local samples = {} -- {live, seconds}
    local purchases = 0
    ended_by_kind = {}
    ads.shown = 0
    local t0 = now()
    local pump_time, pump_max = 0, 0
    while made < #list or live.n > 0 or (with_ads and (ads.id or ads.shown < ads.max)) do
        local f0 = now()
        love.event.pump()
        local pumped = now() - f0
        pump_time = pump_time + pumped
        if pumped > pump_max then pump_max = pumped end
        frames = frames + 1
        for _ = 1, per_frame do
            if made >= #list then break end
            made = made + 1
            local kind = list[made]
            add(kind, families[kind].make(made))
        end
        if live.n > peak_live then peak_live = live.n end
        local seconds = poll_all()
        samples[#samples + 1] = {live.n, seconds}
        purchases = 0
        for i = 1, live.n do
            if live.kinds[i] == "store_buy" then purchases = purchases + 1 end
        end
        reap()
        if with_ads then ads_step(purchases > 0) end
        if frames % 20 == 0 or live.n == peak_live then
            local rss = memory()
            if rss > peak_rss then peak_rss = rss end
        end
        if now() - t0 > LIMIT + 60 then
            fail("round %d did not end", r)
            break
        end
        love.timer.sleep(0.001)
    end
    local elapsed = now() - t0
    collectgarbage("collect")
    -- A few frames for work the deletes let go of elsewhere (handlers on the main queue).
    for _ = 1, 5 do
        love.event.pump()
        love.timer.sleep(0.001)
    end
    local rss1, hwm = memory()
    -- Per-poll cost by how many requests were live.
    local buckets = {{1, 99}, {100, 999}, {1000, 4999}, {5000, 1e9}}
    local text = {}
    for _, b in ipairs(buckets) do
        local per = {}
        for _, s in ipairs(samples) do
            if s[1] >= b[1] and s[1] <= b[2] then per[#per + 1] = s[2] / s[1] * 1e9 end
        end
        if #per > 0 then
            text[#text + 1] = string.format("%d-%s live: %.1f ns/poll (%d frames)", b[1],
                                            b[2] > 1e8 and "" or tostring(b[2]), median(per), #per)
        end
    end
    local first, peak, last
    for _, s in ipairs(samples) do
        if s[1] > 0 and not first then first = s end
        if s[1] == peak_live and not peak then peak = s end
        if s[1] > 0 then last = s end
    end
    local function frame(s)
        if not s then return "-" end
        return string.format("%d live %.1f us (%.1f ns/poll)", s[1], s[2] * 1e6, s[2] / s[1] * 1e9)
    end
    out("round %d: %d requests, %d ads, %d frames, %.2f s; the main queue's drain %.2f ms per "
        .. "frame, at most %.1f ms", r, made, ads.shown, frames, elapsed,
        pump_time / frames * 1e3, pump_max * 1e3)
    out("round %d polls: first %s; peak %s; last %s", r, frame(first), frame(peak), frame(last))
    out("round %d polls by live count: %s", r, table.concat(text, "; "))
    out("round %d memory: RSS before %d KiB, peak %d KiB, after deletes %d KiB (HWM %d KiB); "
        .. "%d ids issued, whose status cells (16 bytes each, kept by design) are %d KiB", r,
        rss0, peak_rss, rss1, hwm, last_id, math.floor(last_id * 16 / 1024))
    local kinds = {}
    for kind, n in pairs(ended_by_kind) do kinds[#kinds + 1] = kind .. " " .. n end
    table.sort(kinds)
    out("round %d ended: %s", r, table.concat(kinds, ", "))
    local ended = 0
    for _, n in pairs(ended_by_kind) do ended = ended + n end
    if ended ~= made then fail("round %d: %d made, %d ended", r, made, ended) end
end

-- ---- restart ------------------------------------------------------------------------------

local function read_carry()
    local text = love.filesystem.read("carry.txt")
    local state = {pass = 0, carried = {}, polls = 0, poll_s = 0, t = now(), rss0 = nil}
    if not text then return state end
    for key, value in text:gmatch("([%w_]+)=([^\n]*)") do
        if key == "req" then
            local kind, id = value:match("(%S+) (%d+)")
            state.carried[#state.carried + 1] = {kind, tonumber(id)}
        elseif key == "failures" then
            failures = tonumber(value)
        else
            state[key] = tonumber(value)
        end
    end
    return state
end

local function write_carry(state)
    local lines = {}
    for _, key in ipairs({"pass", "polls", "poll_s", "t", "rss0", "live_sum", "pending_sum"}) do
        if state[key] then lines[#lines + 1] = key .. "=" .. string.format("%.17g", state[key]) end
    end
    lines[#lines + 1] = "failures=" .. failures
    for i = 1, live.n do
        lines[#lines + 1] = "req=" .. live.kinds[i] .. " " .. live.ids[i]
    end
    assert(love.filesystem.write("carry.txt", table.concat(lines, "\n") .. "\n"))
end

local RESTART_SET = {"https", "https", "cloud_sync", "gc_sync", "store_sync", "consent_sync",
                     "remote_config"}

local function restart_mode()
    local state = read_carry()
    state.pass = state.pass + 1
    state.rss0 = state.rss0 or memory()
    -- The services are started once, in the first pass, as the demo does: their state
    -- survives a restart. (Starting them at every boot would not do here: a second
    -- qohttps_init_service forgets the stored responses, also those of requests that ended
    -- during the restart, and every qocloud_initialize registers the change handler again and
    -- writes one more marker entry.)
    if state.pass == 1 then
        local ok = C.qohttps_init_service() and C.qocloud_initialize() and C.gkw_initialize() and
                       C.skw_initialize() and C.qogump_init_service() and C.qofb_rc_init_service()
        if not ok then fail("a service did not start") end
    end
    for _, r in ipairs(state.carried) do add(r[1], r[2]) end
    local last = state.pass > PASSES
    if state.pass == 1 then
        frames_until(function() return C.gkw_get_status() == 1 end, 30)
    end
    -- Polls every live request once and counts the polls; fails a request that got lost.
    local function poll_counted()
        local seconds = poll_all()
        state.polls = state.polls + live.n
        state.poll_s = state.poll_s + seconds
        for i = 1, live.n do
            if statuses[i] == -1 then
                fail("pass %d: %s request %d lost", state.pass, live.kinds[i], live.ids[i])
            end
        end
    end
    function love.update()
        -- The requests of earlier passes: checked and deleted once ended.
        poll_counted()
        reap()
        if last then
            if live.n == 0 then
                out("after pass %d: every request ended and was deleted", state.pass - 1)
                finish()
            end
            return
        end
        -- This pass's requests, polled once and left alive for the next pass.
        for i, kind in ipairs(RESTART_SET) do add(kind, families[kind].make(i)) end
        poll_counted()
        local pending = 0
        for i = 1, live.n do
            if statuses[i] == 1 then pending = pending + 1 end
        end
        state.live_sum = (state.live_sum or 0) + live.n
        state.pending_sum = (state.pending_sum or 0) + pending
        if state.pass % 100 == 0 then
            collectgarbage("collect")
            local rss, hwm = memory()
            local t = now()
            out("pass %d: RSS %d KiB (first pass %d KiB, HWM %d KiB), %.1f ns per poll, "
                .. "%.2f ms per pass; at each restart %.1f requests alive, %.1f of them pending",
                state.pass, rss, state.rss0, hwm,
                state.polls > 0 and state.poll_s / state.polls * 1e9 or 0,
                (t - state.t) / 100 * 1e3, state.live_sum / 100, state.pending_sum / 100)
            state.t, state.polls, state.poll_s, state.live_sum, state.pending_sum = t, 0, 0, 0, 0
        end
        write_carry(state)
        love.event.quit("restart") -- nothing deleted: the next pass polls them
    end
end

-- ---- hold -------------------------------------------------------------------------------------

-- Poll time against the number of live requests with nothing else going on: N HTTPS requests
-- to a server that holds every answer (the session sends 6 at a time, the rest wait in its
-- queue), all pending, polled every frame for `frames` frames; then deleted.
local function hold_mode()
    local url = os.getenv("LOAD_HOLD_URL")
    local frames = tonumber(os.getenv("LOAD_HOLD_FRAMES") or "300")
    C.qohttps_init_service()
    for _, n in ipairs({10, 100, 1000, 10000}) do
        for i = 1, n do add("https", C.qohttps_create_request_https(nil, url, "")) end
        local per_frame = {}
        for f = 1, frames do
            love.event.pump()
            per_frame[f] = poll_all()
            for i = 1, live.n do
                if statuses[i] ~= 1 then
                    fail("held request %d: status %d", live.ids[i], statuses[i])
                end
            end
            love.timer.sleep(0.001)
        end
        table.sort(per_frame)
        local med, p90 = per_frame[math.floor((frames + 1) / 2)], per_frame[math.floor(frames * 0.9)]
        out("hold %5d live: poll of all %.2f us per frame (median of %d frames; 90th %.2f us), "
            .. "%.2f ns per poll", n, med * 1e6, frames, p90 * 1e6, med / n * 1e9)
        for i = 1, live.n do C.qohttps_delete_request(live.ids[i]) end
        live = {ids = {}, kinds = {}, polls = {}, born = {}, n = 0}
    end
    finish()
end

-- ---- modes --------------------------------------------------------------------------------

function love.load()
    if MODE == "restart" then
        restart_mode()
        return
    end
    if MODE == "hold" then
        hold_mode()
        return
    end
    if MODE == "idle" then
        C.qodeeplink_initialize()
        local epoch = C.qodeeplink_get_deep_link_epoch()
        out("idle: ready")
        function love.update()
            if C.qodeeplink_get_deep_link_epoch() ~= epoch then
                epoch = C.qodeeplink_get_deep_link_epoch()
                if ffi.string(C.qodeeplink_get_deep_link()):find("/quit", 1, true) then
                    out("idle: asked to quit")
                    finish()
                end
            end
        end
        return
    end
    start_services()
    local rss = memory()
    out("services started: RSS %d KiB", rss)
    for r = 1, ROUNDS do
        if MODE == "https" then
            round(r, REQUESTS, REQUESTS, false)
        else
            round(r, REQUESTS, PER_FRAME, true)
        end
    end
    finish()
end

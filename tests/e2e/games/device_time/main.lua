-- A game that a test drives through a command file (E2E_COMMANDS): one command at a time,
-- each answered with a line "DONE <command> <result>" (and "START <command>" first when it
-- does not end in its first frame). Every identifier popped from the store
-- is printed at once, "POP <sku>", so the test counts renewals as the game sees them.
local ffi = require("ffi")
local C = require("trel_ffi")

local COMMANDS = os.getenv("E2E_COMMANDS")
local REWARDED = "ca-app-pub-3940256099942544/1712485313"

local function say(...)
    print(table.concat({...}, " "))
    io.stdout:flush()
end

local function text(p)
    return p ~= nil and ffi.string(p) or ""
end

-- Polls a request a frame at a time; returns its final status and deletes it.
local await = require("check").await

local function store(id)
    return await(id, C.skw_get_request_status, C.skw_delete_request)
end

local run = {}

function run.products(list)
    return store(C.skw_create_request_sync_products(list))
end

-- The catalogue text of the last sync, its lines joined with "|".
function run.catalogue()
    return (text(C.skw_get_cached_products()):gsub("\n", "|"))
end

function run.buy(sku)
    return store(C.skw_create_request_purchase_product(sku))
end

function run.review()
    C.skw_request_review()
    return 0
end

function run.fetch(key)
    local status = await(C.qofb_rc_create_request_sync_remote_config(),
                         C.qofb_get_request_status, C.qofb_delete_request)
    -- The request ends once the activation has started: give it half a second to finish.
    local until_ = love.timer.getTime() + 0.5
    while love.timer.getTime() < until_ do coroutine.yield() end
    return status .. " " .. text(C.qofb_rc_get_remote_config_string(key))
end

function run.https(url)
    local id = C.qohttps_create_request_https("", url, "")
    local status = await(id, C.qohttps_get_request_status, function() end)
    local code = C.qohttps_get_https_response_code(id)
    C.qohttps_delete_request(id)
    return status .. " " .. code
end

function run.consent()
    return await(C.qogump_create_request_sync_consent_status(), C.qogump_get_request_status,
                 C.qogump_delete_request)
end

-- Pushes TEXT into the cloud slot NAME ("cloud NAME TEXT").
function run.cloud(arg)
    local name, value = arg:match("^(%S+)%s+(.*)$")
    return await(C.qocloud_create_request_push_slot(name, 0, value, false),
                 C.qocloud_get_request_status, C.qocloud_delete_request)
end

-- The game's cached text of a cloud slot ("cached NAME"), as the change handler left it.
function run.cached(name)
    return "[" .. text(C.qocloud_get_cached_file(name)) .. "]"
end

-- Asks for an ad until one is cached or `frames` have passed: "cached" or "none".
function run.ad(frames)
    C.qoadmob_cache_video_ad("rewarded")
    for i = 1, tonumber(frames) do
        if C.qoadmob_has_video_ad("rewarded") then return "cached" end
        if i % 20 == 0 then C.qoadmob_cache_video_ad("rewarded") end
        coroutine.yield()
    end
    return "none"
end

-- Lets `seconds` of frames pass (what other threads deliver reaches the game meanwhile).
local function frames_for(seconds)
    local until_ = love.timer.getTime() + seconds
    while love.timer.getTime() < until_ do coroutine.yield() end
end

function run.restore()
    return store(C.skw_create_request_restore_purchases())
end

-- Starts the game centre's sign-in and answers whether the player is signed in half a
-- second later (a sign-in screen is answered within that).
function run.gc_init()
    C.gkw_initialize()
    frames_for(0.5)
    return C.gkw_get_status()
end

-- "gc_unlock ID" and "gc_score BOARD N": fire and forget; the outcome is in the log.
function run.gc_unlock(id)
    local answer = C.gkw_ach_unlock(id)
    frames_for(0.3)
    return tostring(answer)
end

function run.gc_score(arg)
    local board, score = arg:match("^(%S+)%s+(%-?%d+)$")
    C.gkw_lb_submit_score(board, tonumber(score))
    frames_for(0.3)
    return 0
end

function run.gc_reset()
    local answer = C.gkw_ach_reset_all()
    frames_for(0.3)
    return tostring(answer)
end

-- The achievements sync: its status and the achievements text.
function run.gc_sync()
    local status = await(C.gkw_create_request_ach_sync(), C.gkw_get_request_status,
                         C.gkw_delete_request)
    return status .. " " .. text(C.gkw_ach_get_cached())
end

-- Sets up messaging and waits a second for the registration token: "set" or "empty".
function run.push_init()
    C.qofb_m_init_service()
    return run.token("1")
end

-- Waits up to `seconds` for the registration token: "set" or "empty".
function run.token(seconds)
    local until_ = love.timer.getTime() + tonumber(seconds)
    repeat
        if text(C.qofb_m_get_messaging_token()) ~= "" then return "set" end
        coroutine.yield()
    until love.timer.getTime() >= until_
    return "empty"
end

-- "dl URL": whether the URL carries a dynamic link, and the link kept.
function run.dl(url)
    C.qofb_dl_init_service()
    return tostring(C.qofb_dl_check_link(url)) .. " " .. text(C.qofb_dl_get_deep_link())
end

function run.event(name)
    C.qofb_a_init_service()
    C.qofb_a_log_analytics_event(name, "where", "e2e")
    return 0
end

-- The script state's clock: os.time() and os.date() with no time read the device clock; with a
-- table or a time they are the engine's own. "time" answers
-- "<os.time()> <os.date('!%Y-%m-%d %H:%M:%S')> <os.date('!*t').year> <os.time{2000-01-01 12h}>
-- <os.date('!%Y-%m-%d', 86400)> <type(os.date())>".
function run.time()
    return table.concat({
        string.format("%d", os.time()),
        os.date("!%Y-%m-%d %H:%M:%S"),
        tostring(os.date("!*t").year),
        string.format("%d", os.time({year = 2000, month = 1, day = 1, hour = 12})),
        os.date("!%Y-%m-%d", 86400),
        type(os.date()),
    }, " ")
end

-- Asks for a rewarded ad and answers at once ("ad_cache"); whether one is cached ("ad_has").
function run.ad_cache()
    C.qoadmob_cache_video_ad("rewarded")
    return 0
end

function run.ad_has()
    return tostring(C.qoadmob_has_video_ad("rewarded"))
end

-- The consent form, shown when the last update found it required: its request's status and the
-- consent status after it.
function run.consent_form()
    local status = await(C.qogump_create_request_show_consent_form(),
                         C.qogump_get_request_status, C.qogump_delete_request)
    return status .. " " .. C.qogump_get_consent_status()
end

function run.quit()
    say("DONE quit 0")
    os.exit(0)
end

local worker

local function pop()
    local popped = text(C.skw_pop_purchased_skus())
    for sku, list in popped:gmatch("([^:;]+):(%a+);") do
        say("POP", sku, list)
    end
end

function love.load()
    C.skw_initialize()
    C.qofb_initialize()
    C.qofb_rc_init_service()
    C.qogump_init_service()
    C.qoadmob_set_service_param("admob_unitid", REWARDED)
    C.qoadmob_init_service()
    C.qohttps_init_service()
    C.qocloud_initialize()
    say("READY")
end

-- A command starts in the frame that reads it; one still running after its first step says
-- "START <command>", so that a test knows its first calls are made.
function love.update()
    pop()
    local starting
    if not worker then
        local f = io.open(COMMANDS)
        if not f then return end
        local line = f:read("*l") or ""
        f:close()
        os.remove(COMMANDS)
        local verb, arg = line:match("^(%S+)%s*(.*)$")
        if not verb or not run[verb] then
            say("DONE " .. line .. " unknown")
            return
        end
        worker = coroutine.create(function()
            say("DONE " .. line .. " " .. tostring(run[verb](arg)))
        end)
        starting = line
    end
    local ok, err = coroutine.resume(worker)
    if not ok then
        say("ERROR " .. tostring(err))
        os.exit(1)
    end
    if coroutine.status(worker) == "dead" then
        worker = nil
    elseif starting then
        say("START " .. starting)
    end
end

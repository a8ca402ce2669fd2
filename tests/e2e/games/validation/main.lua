-- Misuses of the C interface that the validation layer tells, each made twice (it tells each
-- once); the game checks that every function still does what it always did. A request that
-- ended is left undeleted for the frames the layer counts before it tells.
-- With E2E_GO_FILE set, the game then says it is ready, makes one more misuse once that file
-- exists (a watcher listens by then), and runs until a signal ends it.
local check = require("check")
local C = require("trel_ffi")

local UNIT = "ca-app-pub-3940256099942544/1712485313"
local URL = "http://127.0.0.1:" .. os.getenv("E2E_CLOSED_PORT") .. "/"
local LEAK_FRAMES = 3600 + 60
local go = os.getenv("E2E_GO_FILE")

-- An HTTPS request before qohttps_init_service: it ends, and no response is kept.
local https = {}
for i = 1, 2 do
    https[i] = C.qohttps_create_request_https(nil, URL, nil)
    check.ok(https[i] > 0, "HTTPS request " .. i .. " before the init gets an id")
end
-- A sync before qofb_rc_init_service: it stays pending for good.
local syncs = {C.qofb_rc_create_request_sync_remote_config(),
               C.qofb_rc_create_request_sync_remote_config()}
-- A misspelt parameter, and an ad shown before qoadmob_init_service.
for _ = 1, 2 do
    C.qoadmob_set_service_param("admob_unit_id", UNIT)
    check.eq(C.qoadmob_create_request_show_video_ad("rewarded"), -1, "no ad before the init")
end
-- Consent test settings before qogump_init_service, then a geography that is none.
for _ = 1, 2 do C.qogump_add_consent_test_geography("eea") end
C.qogump_init_service()
for _ = 1, 2 do C.qogump_add_consent_test_geography("EEA") end
-- A request that ends and is never deleted.
local consent = C.qogump_create_request_sync_consent_status()
-- A deep link read before qodeeplink_initialize.
for _ = 1, 2 do check.eq(C.qodeeplink_get_deep_link() ~= nil, true, "a deep link text") end

C.qoadmob_set_service_param("admob_unitid", UNIT)
C.qoadmob_init_service()

local frames, ended, asked, cached, waiting = 0, nil, -100, false, false

local function finish()
    check.eq(C.qofb_get_request_status(syncs[1]), 1, "the early sync is still pending")
    for _, id in ipairs(syncs) do C.qofb_delete_request(id) end
    if not go then check.finish() end
    print(string.format("%d passed, %d failed", check.passed, check.failed))
    io.stdout:flush()
    check.ready()
    waiting = true
end

function love.update()
    frames = frames + 1
    if waiting then
        local f = io.open(go)
        if f then
            f:close()
            os.remove(go)
            C.skw_set_service_param("sandbox", "1") -- no store function reads it
        end
        return
    end
    if frames > 20 * LEAK_FRAMES then
        check.ok(false, "stuck after " .. frames .. " frames")
        check.finish()
    end
    for i, id in pairs(https) do
        local status = C.qohttps_get_request_status(id)
        if status ~= 1 then
            check.eq(C.qohttps_get_https_response_code(id), -1, "no response kept")
            C.qohttps_delete_request(id)
            https[i] = nil
        end
    end
    -- A type with a typo, cached until it has loaded: the rewarded ad.
    if not cached then
        if C.qoadmob_has_video_ad("rewarded") then
            cached = true
            check.eq(C.qoadmob_has_video_ad("interstital"), true, "the typo asks of the rewarded ad")
            check.eq(C.qoadmob_has_video_ad("interstitial"), false, "no interstitial was loaded")
        elseif frames - asked >= 20 then
            asked = frames
            C.qoadmob_cache_video_ad("interstital")
        end
    end
    if not ended and C.qogump_get_request_status(consent) ~= 1 then ended = frames end
    if ended and cached and next(https) == nil and frames - ended >= LEAK_FRAMES then
        finish()
    end
end

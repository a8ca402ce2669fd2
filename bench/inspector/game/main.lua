-- The inspector benchmark's game: the framework's own loop, paced at the display's 60 frames a
-- second (the device's default), that makes an HTTPS request to a closed local port every few
-- frames (each is created, then ends with a failure, then is deleted: three events) and ends
-- on the link ".../quit".
local C = require("trel_ffi")
local ffi = require("ffi")

C.qodeeplink_initialize()
C.qodeeplink_set_url_filter("bench.example")
local url = "https://127.0.0.1:" .. (os.getenv("BENCH_CLOSED_PORT") or "9") .. "/"
local every = tonumber(os.getenv("BENCH_EVERY_FRAMES") or "6")
local live = {}
local frames = 0
print("ready")
io.stdout:flush()

function love.update()
    frames = frames + 1
    if frames % every == 0 then
        live[#live + 1] = C.qohttps_create_request_https("", url, "")
    end
    for i = #live, 1, -1 do
        if C.qohttps_get_request_status(live[i]) ~= 1 then
            C.qohttps_delete_request(live[i])
            table.remove(live, i)
        end
    end
    if ffi.string(C.qodeeplink_get_deep_link()):match("/quit$") then os.exit(0) end
end

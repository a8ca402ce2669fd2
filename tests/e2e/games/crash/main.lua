-- Crashes the way E2E_CRASH says, on its third frame, from a function of its own, so that a
-- crash report's script traceback holds this file and the line of the call:
--   exception    the backend's crash log, qofb_a_log_and_crash (an uncaught exception)
--   ffi_string   a null pointer passed on to ffi.string (SIGSEGV in the C library)
--   bad_pointer  a buffer at a bad address given to trel_get_device_model (SIGSEGV in trel)
--   none         no crash: says "crash game: running" and ends once E2E_QUIT_FILE exists
-- E2E_BACKEND=0 leaves the app-services backend (and so its crash reporter) unset.
local ffi = require("ffi")
local C = require("trel_ffi")

if os.getenv("E2E_BACKEND") ~= "0" then
    assert(C.qofb_initialize(), "the backend initialises")
end

local function crash_now(kind)
    if kind == "exception" then
        C.qofb_a_log_and_crash("the castle gate is stuck") -- CRASH LINE exception
    elseif kind == "ffi_string" then
        local text = ffi.string(ffi.cast("const char *", nil)) -- CRASH LINE ffi_string
        print(text)
    elseif kind == "bad_pointer" then
        local length = C.trel_get_device_model(ffi.cast("char *", 16), 64) -- CRASH LINE bad_pointer
        print(length)
    end
end

local kind = os.getenv("E2E_CRASH") or "none"
local frames = 0
function love.update()
    frames = frames + 1
    if frames == 3 then
        crash_now(kind)
        print("crash game: running")
        io.stdout:flush()
    end
    local quit = os.getenv("E2E_QUIT_FILE")
    if frames > 3 and quit and io.open(quit) then
        os.exit(0)
    end
end

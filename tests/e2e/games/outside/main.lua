-- A game run from a folder or an archive of its own, named on the command line, with nothing
-- beside its main.lua but the checks: the binding module comes from the host.
local check = require("check")
local ffi = require("ffi")

check.eq(type(package.preload.trel_ffi), "function", "the host preloads trel_ffi")
local ok, C = pcall(require, "trel_ffi")
check.ok(ok, "require(\"trel_ffi\"): " .. tostring(C))
if ok then
    check.ok(C == ffi.C, "the module is the executable's own namespace")
    local buffer = ffi.new("char[64]")
    local n = tonumber(C.trel_get_device_model(buffer, 64))
    check.eq(ffi.string(buffer, n), os.getenv("E2E_MODEL"), "a bound function answers")
    check.eq(C.qocloud_get_request_status(-7), -1, "another family's function is bound too")
    check.eq(C.qohttps_kErrorCode, 9201, "the error codes are constants of the module")
end

check.finish()

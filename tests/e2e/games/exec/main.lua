-- Run under `trelctl exec` and driven by its test command: prints that the command waits on
-- (each line a print event, standard output unchanged), and orders as universal links:
-- ".../say/TEXT" prints TEXT, ".../crash" ends the process with a segmentation fault,
-- ".../error" raises a script error.
local C = require("trel_ffi")
local ffi = require("ffi")

C.qodeeplink_initialize()
C.qodeeplink_set_url_filter("trel-e2e")

print("ready to be tested")
print("a", 1, nil, true, 2.5)
print("two\nlines")
print(setmetatable({}, {__tostring = function() return "a table" end}))
print()
print(string.rep("x", 70000))
print("not utf-8: \255")
-- A tostring that gives no text fails the print, as the engine's does.
local real = tostring
tostring = function() return {} end
local ok, err = pcall(print, "never")
tostring = real
print("print refused: " .. tostring(not ok) .. " " .. tostring(err):gsub("^.-: ", ""))

local link = ""
function love.update()
    local now = ffi.string(C.qodeeplink_get_deep_link())
    if now == link then return end
    link = now
    local said = link:match("/say/(.*)$")
    if said then
        print((said:gsub("%%(%x%x)", function(h) return string.char(tonumber(h, 16)) end)))
    elseif link:match("/crash$") then
        print(ffi.cast("int *", 0)[0])
    elseif link:match("/error$") then
        error("the game broke on purpose")
    end
end

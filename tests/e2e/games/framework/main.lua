-- The framework stand-in as a game sees it: conf.lua, require from the game, the save folder
-- under the device folder, the timer, the event queue and the main loop.
local check = require("check")

-- love.conf got the framework's whole default table.
local conf_defaults = {
    {"identity", nil}, {"version", "0.10.2"}, {"console", false},
    {"accelerometerjoystick", true}, {"externalstorage", false}, {"gammacorrect", false},
    {"window.title", "Untitled"}, {"window.icon", nil}, {"window.width", 800},
    {"window.height", 600}, {"window.borderless", false}, {"window.resizable", false},
    {"window.minwidth", 1}, {"window.minheight", 1}, {"window.fullscreen", false},
    {"window.fullscreentype", "desktop"}, {"window.vsync", true}, {"window.msaa", 0},
    {"window.display", 1}, {"window.highdpi", false}, {"window.x", nil}, {"window.y", nil},
}
for _, m in ipairs({"audio", "event", "graphics", "image", "joystick", "keyboard", "math",
                    "mouse", "physics", "sound", "system", "timer", "touch", "video",
                    "window"}) do
    conf_defaults[#conf_defaults + 1] = {"modules." .. m, true}
end
local function field(t, dotted)
    for part in dotted:gmatch("[^.]+") do
        if type(t) ~= "table" then return nil end
        t = t[part]
    end
    return t
end
check.ok(type(conf_saw) == "table", "love.conf ran")
for _, case in ipairs(conf_defaults) do
    check.eq(field(conf_saw, case[1]), case[2], "love.conf's default t." .. case[1])
end
local count = 0
for _ in pairs(conf_saw and conf_saw.modules or {}) do count = count + 1 end
check.eq(count, 15, "t.modules names every module")
check.eq(love.filesystem.getIdentity(), "e2e-framework", "identity set by conf.lua")
check.eq(love.system.getOS(), "iOS", "love.system.getOS: the device's system")
check.eq(love._os, "iOS", "love._os")
check.eq(require("love.timer"), love.timer, "require(\"love.timer\") is love.timer")

local helper = require("lib.helper")
check.eq(helper.answer, 42, "require finds lib/helper.lua in the game")
check.eq(helper.name, "lib.helper", "the module gets its name")

-- Reading from the game, writing to the save folder, which shadows the game.
local fs = love.filesystem
check.eq(fs.read("data.txt"), "from the game\n", "read a game file")
local contents, size = fs.read("data.txt", 4)
check.eq(contents, "from", "read with a byte limit")
check.eq(size, 4, "read reports the size")
local missing, message = fs.read("no-such-file")
check.eq(missing, nil, "reading a missing file gives nil")
check.ok(type(message) == "string", "and a message")

local save = fs.getSaveDirectory()
check.eq(save, os.getenv("TREL_DEVICE") .. "/save/e2e-framework", "save folder")
check.ok(fs.write("notes.txt", "one\n"), "write")
check.ok(fs.append("notes.txt", "two\n"), "append")
check.eq(fs.read("notes.txt"), "one\ntwo\n", "read back")
local real = io.open(save .. "/notes.txt", "rb")
check.ok(real ~= nil, "the file is in the save folder on disk")
if real then
    check.eq(real:read("*a"), "one\ntwo\n", "on-disk contents")
    real:close()
end
check.ok(fs.write("data.txt", "from the save folder"), "write over a game file's name")
check.eq(fs.read("data.txt"), "from the save folder", "the save folder comes first")
check.ok(fs.remove("data.txt"), "remove")
check.eq(fs.read("data.txt"), "from the game\n", "the game's file shows again")

check.ok(fs.createDirectory("sub"), "createDirectory")
check.ok(fs.isDirectory("sub") and not fs.isFile("sub"), "isDirectory")
check.ok(fs.isFile("main.lua") and fs.exists("lib/helper.lua"), "isFile, exists")
local items = table.concat(fs.getDirectoryItems(""), ",")
check.ok(items:find("main.lua", 1, true) and items:find("notes.txt", 1, true),
         "getDirectoryItems merges the game and the save folder: " .. items)

-- Nothing leaves the save folder.
check.eq((fs.write("../escaped.txt", "x")), false, "writing outside the save folder fails")
check.eq((io.open(save .. "/../escaped.txt", "rb")), nil, "nothing escaped")
check.ok(not pcall(fs.setIdentity, "../elsewhere"), "an identity names one folder")
check.ok(not pcall(fs.setIdentity, "a/b"), "an identity has no separators")

-- Code comes from the game only; the save folder holds data.
check.ok(fs.createDirectory("lib"), "createDirectory lib")
check.ok(fs.write("lib/other.lua", "return 'from the save folder'"), "write a module's name")
check.ok(fs.write("lib/saved.lua", "return 'from the save folder'"), "write a new module")
check.eq(require("lib.other"), "from the game", "require loads the game's module")
check.ok(not pcall(require, "lib.saved"), "require loads nothing from the save folder")

local chunk = fs.load("lib/helper.lua")
check.eq(type(chunk), "function", "load gives a chunk")

-- The framework the host booted: the library that TREL_FRAMEWORK names, mapped into the
-- process, else the one built into the executable and no framework library at all.
local maps = io.open("/proc/self/maps", "r")
local mapped = maps and maps:read("*a") or ""
if maps then maps:close() end
local library = os.getenv("TREL_FRAMEWORK")
if library then
    check.ok(mapped:find(library, 1, true) ~= nil, "the framework library is mapped: " .. library)
else
    check.ok(mapped ~= "" and not mapped:find("libtrel_love", 1, true),
             "the built-in framework runs, and no framework library is mapped")
end

-- Events and the loop.
local got
function love.custom(a, b, c) got = {a, b, c} end

local frames, quits, loaded = 0, 0, false
local t0 = love.timer.getTime()

function love.load(a)
    loaded = true
    check.eq(a, arg, "love.load gets arg")
    love.event.push("custom", 1, nil, "three")
end

function love.update(dt)
    frames = frames + 1
    check.ok(dt >= 0, "dt is not negative")
    if frames == 1 then
        check.ok(got and got[1] == 1 and got[2] == nil and got[3] == "three",
                 "a pushed event reaches love.custom with its arguments")
    elseif frames == 3 then
        love.event.quit(0)
    end
end

function love.quit()
    quits = quits + 1
    if quits == 1 then
        check.ok(true, "love.quit can refuse the first quit")
        love.event.quit(0)
        return true
    end
    check.ok(loaded, "love.load ran before the loop")
    check.ok(love.timer.getTime() > t0, "the timer moves")
    check.ok(love.timer.getDelta() >= 0, "love.timer.getDelta")
    check.finish()
end

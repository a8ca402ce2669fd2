-- The boot function that "love.boot" returns: mounts the game that the global `arg` names,
-- runs its conf.lua and main.lua, then the main loop, and returns the value the game gave to
-- love.event.quit. A script error prints the message and its traceback on standard error
-- and ends the process with status 1.
local love = ...

-- arg[1] names the game (an archive, a folder, or a main.lua file); "--fused" among the
-- positive keys says it came out of the bundle.
local function game_from_arg()
    if type(arg) ~= "table" then return nil, false end
    local fused = false
    for i = 1, #arg do
        if arg[i] == "--fused" then fused = true end
    end
    local path = arg[1]
    if type(path) ~= "string" or path:sub(1, 2) == "--" then path = nil end
    return path, fused
end

-- The save folder's default name: the game's folder or archive name, without ".love".
local function default_identity(source)
    local name = source:gsub("[/\\]+$", ""):match("([^/\\]+)$")
    name = name and name:gsub("%.love$", "")
    if not name or name == "" or name == "." or name == ".." then return "lovegame" end
    return name
end

-- The table love.conf gets: every field the framework gives it, at the framework's defaults,
-- so that a conf.lua written for the framework runs unchanged (t.window.title = "...").
local function default_conf()
    return {
        identity = nil,
        version = love._version,
        console = false,
        accelerometerjoystick = true,
        externalstorage = false,
        gammacorrect = false,
        window = {
            title = "Untitled",
            icon = nil,
            width = 800,
            height = 600,
            borderless = false,
            resizable = false,
            minwidth = 1,
            minheight = 1,
            fullscreen = false,
            fullscreentype = "desktop",
            vsync = true,
            msaa = 0,
            display = 1,
            highdpi = false,
            x = nil,
            y = nil,
        },
        modules = {
            audio = true, event = true, graphics = true, image = true, joystick = true,
            keyboard = true, math = true, mouse = true, physics = true, sound = true,
            system = true, timer = true, touch = true, video = true, window = true,
        },
    }
end

-- A game made for any 0.10 release runs on this one.
local function compatible_version(version)
    return type(version) == "string" and version:match("^0%.10%.%d+$") ~= nil
end

local function boot()
    local path, fused = game_from_arg()
    if not path then
        error("no game to run: the bundle holds none and no path was given", 0)
    end
    local source = assert(love.filesystem._mountGame(path, fused))
    assert(love.filesystem.setIdentity(default_identity(source)))

    local t = default_conf()
    if love.filesystem._isGameFile("conf.lua") then require("conf") end
    if love.conf then love.conf(t) end
    -- Of the table, only the identity counts here (and the version, for a warning): with no
    -- window, nothing else has a meaning. A game may also have set t.window = false.
    if t.identity then assert(love.filesystem.setIdentity(t.identity)) end
    if t.version ~= nil and not compatible_version(t.version) then
        io.stderr:write(string.format("love: conf.lua says the game was made for version " ..
                                      "%s; this is %s, and the game may not run as written\n",
                                      tostring(t.version), love._version))
    end

    if not love.filesystem._isGameFile("main.lua") then
        error("no main.lua in " .. source, 0)
    end
    require("main")
    return love.run()
end

local function fatal(message)
    io.stderr:write("Error: ", debug.traceback(tostring(message), 2), "\n")
    io.stderr:flush()
    os.exit(1)
end

return function()
    return select(2, xpcall(boot, fatal))
end

-- The framework's modules, Lua half: the event queue, the main loop and the loading of the
-- game's own modules. Run once per script state with the module table `love` and the wait for
-- the display's next refresh, which only the main loop calls.
local love, wait_for_refresh = ...

for _, name in ipairs({"timer", "event", "filesystem", "system"}) do
    package.preload["love." .. name] = function() return love[name] end
end

-- love.event: this state's queue; pump() (native) takes in what the system delivered.
local queue = {}

function love.event.push(name, ...)
    queue[#queue + 1] = {n = select("#", ...), name, ...}
end

function love.event.poll()
    return function()
        local e = table.remove(queue, 1)
        if e then return unpack(e, 1, e.n + 1) end
    end
end

function love.event.clear()
    queue = {}
end

-- The main loop ends with `value`: "restart", an exit status, or nothing.
function love.event.quit(value)
    love.event.push("quit", value)
end

-- Events other than "quit" go to the game's callback of the same name.
love.handlers = setmetatable({}, {__index = function(_, name) return love[name] end})

-- The main loop; a game may replace it. Returns the value given to love.event.quit, unless
-- love.quit returns true to keep running.
function love.run()
    if love.load then love.load(arg) end
    love.timer.step()
    while true do
        love.event.pump()
        for name, a, b, c, d, e, f in love.event.poll() do
            if name == "quit" then
                if not (love.quit and love.quit()) then return a end
            else
                local handler = love.handlers[name]
                if handler then handler(a, b, c, d, e, f) end
            end
        end
        local dt = love.timer.step()
        if love.update then love.update(dt) end
        if love.draw then love.draw() end
        -- Where a framework with a window presents the frame: with vsync, that returns at
        -- the display's next refresh.
        wait_for_refresh()
        love.timer.sleep(0.001)
    end
end

-- require() finds the game's modules before the engine's own searchers (package.path and
-- package.cpath): each template of the require path, "?" replaced by the module's name with
-- its dots as folder separators. Only the game's own files count: a file of that name in the
-- save folder is data, not code.
local require_path = "?.lua;?/init.lua"

function love.filesystem.getRequirePath()
    return require_path
end

function love.filesystem.setRequirePath(paths)
    if type(paths) ~= "string" then
        error("bad argument #1 to 'setRequirePath' (string expected, got " .. type(paths) ..
              ")", 2)
    end
    require_path = paths
end

local function load_from_game(name)
    local base = name:gsub("%.", "/")
    local tried = {}
    for template in require_path:gmatch("[^;]+") do
        local file = template:gsub("%?", (base:gsub("%%", "%%%%")))
        if love.filesystem._isGameFile(file) then
            local chunk, err = love.filesystem._loadGameFile(file)
            if not chunk then error(err, 0) end
            return chunk
        end
        tried[#tried + 1] = "\n\tno file '" .. file .. "' in the game"
    end
    return table.concat(tried)
end
table.insert(package.loaders, 2, load_from_game)

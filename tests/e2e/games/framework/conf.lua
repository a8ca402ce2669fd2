-- A conf.lua as a game written for the framework has it: it keeps a copy of the table it was
-- given (main.lua checks the defaults) and then sets the fields a game usually sets.
local function copy(t)
    local c = {}
    for k, v in pairs(t) do c[k] = type(v) == "table" and copy(v) or v end
    return c
end

function love.conf(t)
    conf_saw = copy(t)
    t.identity = "e2e-framework"
    t.version = "0.10.2"
    t.window.title = "SkyHop"
    t.window.width, t.window.height = 1024, 768
    t.window.highdpi = true
    t.modules.joystick = false
    t.modules.physics = false
end

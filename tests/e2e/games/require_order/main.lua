-- Where require looks, in order: the game's own files, then the script engine's search paths
-- with their absolute templates only. The runner starts the game in a folder that holds
-- modules of its own (cwd_only.lua, shared.lua) and puts a folder of modules on LUA_PATH
-- (engine_only.lua, shared.lua); none of these is in the game.
local check = require("check")

check.eq(require("shared"), "shared from the game", "the game's module comes first")
check.eq(require("sub"), "sub/init.lua from the game", "a module as a folder's init.lua")
check.eq(require("engine_only"), "engine_only from LUA_PATH",
         "a module the game lacks comes from the engine's search path")

local ok, message = pcall(require, "cwd_only")
check.ok(not ok, "a module only in the current folder is not found")
check.ok(tostring(message):find("no file 'cwd_only.lua' in the game", 1, true) ~= nil,
         "the error names the game's file it looked for: " .. tostring(message))

for _, field in ipairs({"path", "cpath"}) do
    for template in package[field]:gmatch("[^;]+") do
        check.ok(template:sub(1, 1) == "/",
                 "package." .. field .. " holds absolute templates only: " .. template)
    end
end

-- The require path is the game's to set, as the framework lets it.
check.eq(love.filesystem.getRequirePath(), "?.lua;?/init.lua", "the default require path")
love.filesystem.setRequirePath("src/?.lua;?.lua")
check.eq(love.filesystem.getRequirePath(), "src/?.lua;?.lua", "setRequirePath")
check.eq(require("deep"), "src/deep.lua from the game", "a template of the game's own")
ok = pcall(require, "sub")
check.ok(ok, "a loaded module stays loaded")
package.loaded.sub = nil
ok, message = pcall(require, "sub")
check.ok(not ok and tostring(message):find("no file 'src/sub.lua' in the game", 1, true),
         "only the templates set are tried: " .. tostring(message))
check.ok(not pcall(love.filesystem.setRequirePath, 5), "setRequirePath takes a string")

check.finish()

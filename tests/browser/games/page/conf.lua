-- A game's usual conf.lua: its identity names its save folder, and the application when the
-- bundle names none.
function love.conf(t)
    t.identity = "SkyHop"
    t.window.title = "SkyHop"
end

-- A game without a window, made for a later release of the framework, with no identity of
-- its own.
function love.conf(t)
    t.window = false
    t.modules.audio, t.modules.graphics = false, false
    t.version = "11.4"
    conf_ran = true
end

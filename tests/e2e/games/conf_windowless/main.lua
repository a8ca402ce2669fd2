-- Boots with t.window = false and a version of another release (a warning on standard error,
-- which the runner checks); the save folder is named after the archive.
local check = require("check")

check.ok(conf_ran, "love.conf ran")
check.eq(love.filesystem.getIdentity(), "game", "no t.identity: the archive's name")
check.ok(love.timer ~= nil and love.event ~= nil, "the modules the stand-in has are there")

function love.update()
    check.finish()
end

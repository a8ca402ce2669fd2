-- Ends its passes with each value the main loop can return, in turn: "restart", 0, 1 and
-- nothing. The host must boot it again after each, in a fresh script state.
local check = require("check")

local quits = {"restart", 0, 1, nil, n = 4}
local passes = quits.n + 1

local kept = check.restore("passes.txt")
local pass = kept and kept.pass + 1 or 1

check.eq(rawget(_G, "left_by_last_pass"), nil, "pass " .. pass .. " starts in a fresh state")
left_by_last_pass = true
check.eq(arg[-1], "embedded boot.lua", "pass " .. pass .. " has a new arg table")
check.eq(love._exe, true, "pass " .. pass .. " sees love._exe")

local frames = 0

function love.update()
    frames = frames + 1
    if frames < 2 then return end -- the loop runs before it ends
    check.ok(true, "pass " .. pass .. " ran its main loop")
    if pass == passes then
        check.eq(pass, passes, "passes booted")
        check.finish()
    end
    check.persist("passes.txt", {pass = pass})
    love.event.quit(quits[pass])
end

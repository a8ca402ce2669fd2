-- The trel demo: calls every service of this build through the FFI, polls its requests to the
-- end and reports what it got; then restarts once and shows that the services kept their
-- state, and ends the process (the host itself never returns).
--
-- A service is one file in services/ with landed(C), first(C, report) returning the values to
-- keep, and second(C, report, kept) returning "survived", "lost" or nothing (no state to
-- show). Add its name here.
local SERVICES = {"device", "https", "cloud", "deeplink", "consent", "ads", "gamecenter", "store",
                  "backend"}

local C = require("trel_ffi")
local util = require("util")

local kept = util.restore()
local pass = kept and 2 or 1
local tasks = {}

local function reporter(name)
    return function(line) print(string.format("  [%s] %s", name, line)) end
end

function love.load()
    print(pass == 1 and "trel demo: calling the services" or
          "trel demo: after the restart, in a fresh script state")
    for _, name in ipairs(SERVICES) do
        local service = require("services." .. name)
        local report = reporter(name)
        if service.landed(C) then
            local step = pass == 1 and service.first or service.second
            local task = coroutine.create(function()
                return step(C, report, kept and kept[name] or {})
            end)
            tasks[#tasks + 1] = {name = name, task = task}
        else
            report("not in this build yet")
        end
    end
end

-- Each service runs as a coroutine, one step a frame, until all have ended.
function love.update()
    local running = false
    for _, t in ipairs(tasks) do
        if coroutine.status(t.task) ~= "dead" then
            local ok, result = coroutine.resume(t.task)
            if not ok then error(debug.traceback(t.task, result), 0) end
            if coroutine.status(t.task) == "dead" then t.result = result else running = true end
        end
    end
    if running then return end

    if pass == 1 then
        local keep = {}
        for _, t in ipairs(tasks) do keep[t.name] = t.result end
        util.persist(keep)
        print("trel demo: restarting (love.event.quit(\"restart\"))")
        love.event.quit("restart")
        return
    end
    local kept_by, lost = {}, {}
    for _, t in ipairs(tasks) do
        if t.result == "survived" then kept_by[#kept_by + 1] = t.name end
        if t.result == "lost" then lost[#lost + 1] = t.name end
    end
    if #lost > 0 then
        print("trel demo: finished after the restart; state LOST in " .. table.concat(lost, ", "))
        os.exit(1)
    end
    print("trel demo: finished after the restart; state kept by " ..
          (#kept_by > 0 and table.concat(kept_by, ", ") or "no service of this build"))
    os.exit(0)
end

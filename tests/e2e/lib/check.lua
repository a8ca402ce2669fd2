-- Checks for the end-to-end games. Each failure prints one line; finish() prints
-- "N passed, N failed" and ends the process with status 0 only when something was checked
-- and nothing failed. Counts and values can be kept across restarts in the save folder.
local check = {passed = 0, failed = 0}

local function show(v)
    if type(v) == "string" then return string.format("%q", v) end
    return tostring(v)
end

function check.ok(condition, what)
    if condition then
        check.passed = check.passed + 1
    else
        check.failed = check.failed + 1
        print("FAIL: " .. what)
    end
    return condition
end

function check.eq(actual, expected, what)
    return check.ok(actual == expected,
                    what .. ": expected " .. show(expected) .. ", got " .. show(actual))
end

function check.finish()
    print(string.format("%d passed, %d failed", check.passed, check.failed))
    io.stdout:flush()
    os.exit((check.failed == 0 and check.passed > 0) and 0 or 1)
end

-- Keeps the counts and the flat table `values` (string keys; number, string or boolean
-- values) in the save folder under `name`, for the next pass to restore().
function check.persist(name, values)
    local lines = {"passed=n" .. check.passed, "failed=n" .. check.failed}
    for k, v in pairs(values or {}) do
        local kind = type(v) == "number" and "n" or type(v) == "boolean" and "b" or "s"
        lines[#lines + 1] = "v." .. k .. "=" .. kind .. tostring(v)
    end
    assert(love.filesystem.write(name, table.concat(lines, "\n") .. "\n"))
end

-- Restores what persist() kept; returns the values, or nil when nothing was kept.
function check.restore(name)
    local text = love.filesystem.read(name)
    if not text then return nil end
    local values = {}
    for key, kind, raw in text:gmatch("([^=\n]+)=(%a)([^\n]*)") do
        local v = kind == "n" and tonumber(raw) or kind == "b" and raw == "true" or
                  kind == "s" and raw
        if key == "passed" or key == "failed" then
            check[key] = v
        else
            values[key:sub(3)] = v
        end
    end
    return values
end

-- A love.update that runs FN as a coroutine, one step a frame, and ends the game with
-- finish() when it is done (an error in it counts as a failure, with its traceback).
function check.in_frames(fn)
    local task = coroutine.create(fn)
    return function()
        local ok, err = coroutine.resume(task)
        if not ok then check.ok(false, debug.traceback(task, err)) end
        if coroutine.status(task) == "dead" then check.finish() end
    end
end

-- Polls the request ID a frame at a time, from the game's coroutine, until it ends (or for at
-- most FRAMES frames when given); deletes it and returns its last status. An id below 0 (a
-- request refused at once) is returned as it is.
function check.await(id, status_of, delete, frames)
    if id < 0 then return id end
    local status = status_of(id)
    local waited = 0
    while status == 1 and (not frames or waited < frames) do
        coroutine.yield()
        waited = waited + 1
        status = status_of(id)
    end
    delete(id)
    return status
end

-- Tells the runner the game is ready for what it sends next (device control, the other
-- device's push): writes the file E2E_READY_FILE names. Once; later calls do nothing.
local readied = false
function check.ready()
    local path = os.getenv("E2E_READY_FILE")
    if readied or not path then return end
    local f = assert(io.open(path, "w"))
    f:write("ready\n")
    f:close()
    readied = true
end

return check

-- Benchmarks run inside trel, with the JIT on.
--   BENCH_MODE=startup: prints the clock at love.load and ends (the runner timed the spawn).
--   otherwise: the FFI call costs, then BENCH_RESTARTS restart cycles, each timed from
--   love.event.quit("restart") to the next love.load.
-- Times come from love.timer.getTime (CLOCK_MONOTONIC, the clock the runner reads too).
local C = require("trel_ffi")

local function has(name)
    return (pcall(function() return C[name] end))
end

-- Best of `rounds` timings of `n` iterations of `body(n)`, in nanoseconds per iteration.
local function best_ns(body, n, rounds)
    local best = math.huge
    for _ = 1, rounds do
        local t0 = love.timer.getTime()
        body(n)
        best = math.min(best, love.timer.getTime() - t0)
    end
    return best / n * 1e9
end

local function ffi_costs()
    assert(jit.status(), "the JIT is off")
    print("jit: on (" .. jit.version .. ")")
    local N, ROUNDS = 20000000, 5

    -- The empty function: one that does nothing, else the cheapest the build has.
    local empty_name = has("qocloud_do_signin") and "qocloud_do_signin" or "trel_init_ios"
    local empty = C[empty_name]
    local sink = 0
    local loop_ns = best_ns(function(n)
        for i = 1, n do sink = sink + i end
    end, N, ROUNDS)
    local empty_ns = best_ns(function(n)
        for _ = 1, n do empty() end
    end, N, ROUNDS)
    print(string.format("%-58s %6.2f ns/iteration", "empty Lua loop:", loop_ns))
    print(string.format("%-58s %6.2f ns/call", empty_name .. "():", empty_ns))

    local status = C.qohttps_get_request_status
    local cases = {{"unregistered id", 999999}}
    if has("qohttps_create_request_https") then
        local url = "https://127.0.0.1:" .. os.getenv("BENCH_CLOSED_PORT") .. "/"
        local id = C.qohttps_create_request_https("", url, "")
        local t0 = love.timer.getTime()
        while status(id) == 1 and love.timer.getTime() - t0 < 10 do
            love.event.pump()
            love.timer.sleep(0.001)
        end
        cases[#cases + 1] = {"failed request, status " .. status(id), id}
    end
    for _, case in ipairs(cases) do
        local id = case[2]
        local ns = best_ns(function(n)
            for _ = 1, n do sink = sink + status(id) end
        end, N, ROUNDS)
        print(string.format("%-58s %6.2f ns/call, %.2fx the empty call",
                            "qohttps_get_request_status, " .. case[1] .. ":", ns, ns / empty_ns))
    end
    if sink == 0.5 then print(sink) end -- keeps the sums alive
end

local RESTARTS = tonumber(os.getenv("BENCH_RESTARTS") or "20")
local STATE = "bench_state.txt"

function love.load()
    local now = love.timer.getTime()
    if os.getenv("BENCH_MODE") == "startup" then
        print(string.format("love.load at %.9f", now))
        os.exit(0)
    end
    local state = love.filesystem.read(STATE)
    local samples = {}
    if state then
        for v in state:gmatch("[^\n]+") do samples[#samples + 1] = tonumber(v) end
        samples[#samples] = now - samples[#samples] -- the quit time, made a duration
    else
        ffi_costs()
    end
    if #samples == RESTARTS then
        table.sort(samples)
        print(string.format("restart cycle (quit(\"restart\") to love.load), %d cycles: " ..
                            "median %.2f ms, min %.2f ms, max %.2f ms", RESTARTS,
                            samples[math.floor((RESTARTS + 1) / 2)] * 1e3, samples[1] * 1e3,
                            samples[RESTARTS] * 1e3))
        os.exit(0)
    end
    local lines = {}
    for i, v in ipairs(samples) do lines[i] = string.format("%.9f", v) end
    lines[#lines + 1] = string.format("%.9f", love.timer.getTime()) -- the cycle starts here
    assert(love.filesystem.write(STATE, table.concat(lines, "\n") .. "\n"))
    love.event.quit("restart")
end

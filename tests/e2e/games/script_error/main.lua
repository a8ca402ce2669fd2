-- Raises an error in its second frame: the framework prints it with a traceback and ends
-- the process with status 1.
local frames = 0

local function explode()
    error("boom in frame " .. frames)
end

function love.update()
    frames = frames + 1
    if frames == 2 then explode() end
end

function love.conf(t)
    t.identity = "trel-load"
end

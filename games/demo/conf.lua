function love.conf(t)
    t.identity = "trel-demo"
end

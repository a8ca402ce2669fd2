function love.conf(t)
    t.identity = "ci-game"
    t.version = "0.10.2"
    t.window = false
end

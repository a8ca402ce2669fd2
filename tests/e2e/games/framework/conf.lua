function love.conf(t)
    conf_saw = {version = t.version, identity = t.identity}
    t.identity = "e2e-framework"
end

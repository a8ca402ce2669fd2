-- What the browser tests' games share: a line said on standard output at once, and orders taken
-- as universal links, https://HOST/<order>/<argument>.
local C = require("trel_ffi")
local ffi = require("ffi")

local link_orders = {}

function link_orders.say(text)
    print(text)
    io.stdout:flush()
end

-- A function to call every frame: a link that is new since the last call (a new epoch, or the
-- same epoch with another text: the epoch counts in seconds, so two orders in one second differ
-- in their text, which the tests number with a query) runs handlers[order](argument), after a
-- line that names it. A link to another host or of an unknown order is passed over.
function link_orders.taker(host, handlers)
    local pattern = "^https://" .. host:gsub("%p", "%%%0") .. "/([%w-]+)/?([^?]*)"
    local epoch, last = 0, ""
    return function()
        local now = C.qodeeplink_get_deep_link_epoch()
        local link = ffi.string(C.qodeeplink_get_deep_link())
        if now == epoch and link == last then return end
        epoch, last = now, link
        local order, argument = link:match(pattern)
        if order and handlers[order] then
            link_orders.say("game: order " .. order .. " " .. argument)
            handlers[order](argument)
        end
    end
end

return link_orders

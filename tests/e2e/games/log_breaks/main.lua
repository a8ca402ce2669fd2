-- Texts with line breaks and escape sequences handed to functions that log them: each log line
-- keeps them on its one line, written out (the scenario reads standard error). The calls'
-- answers are the ordinary ones.
local check = require("check")
local ffi = require("ffi")
local C = require("trel_ffi")

-- Each text ends a line and starts one that looks like a log line of its own.
local forged = "\r\n(1.0) forged - "
local texts = {
    key = "key" .. forged .. "key",
    value = "value\n" .. "forged value\27[2J",
    product = "gold" .. forged .. "product",
    amount = "1.5\nforged amount",
}

C.qogump_set_service_param(texts.key, texts.value)
C.qoadmob_set_service_param(texts.key, texts.value)
check.ok(C.skw_create_request_sync_products("p1;" .. texts.product) > 0, "a sync is made")
check.eq(C.skw_create_request_purchase_product(texts.product), -1,
         "a purchase with no catalogue is refused")
check.eq(ffi.string(C.skw_get_formatted_currency(texts.amount, "en_US@currency=USD")), "$1.50",
         "an amount is read up to what is no number")

check.finish()

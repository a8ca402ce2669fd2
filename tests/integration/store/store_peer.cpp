// trel-store-peer COMMAND...: a game process buying products, for the durability tests.
//   buy RUN COUNT   initialise, sync the products r<RUN>_0..COUNT-1, buy each in turn (a
//                   purchase ends before the next starts), popping after every second one;
//                   every third purchase is interrupted first and then resolved, as device
//                   control would, and every fourth refunded once done; prints "ready" once
//                   synced, and "popped <text>" for each pop that returned something
//   subscribe       initialise, sync and buy the subscription "sub", pop, print "popped <text>"
//   drain           initialise, pop once, print "popped <text>"
// The device is TREL_DEVICE; its profile names the .storekit file.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "api/trel_api.h"
#include "platform/core/dispatch.hpp"
#include "platform/store/sandbox_store_kit.hpp"

namespace {

void say(const std::string &line) {
    std::string out = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(1, out.data(), out.size());
}

// Runs frames until the request ends; its status.
int wait_for(int id) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = skw_get_request_status(id);
    while (status == 1 && std::chrono::steady_clock::now() < end) {
        trel::platform::main_queue().drain();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        status = skw_get_request_status(id);
    }
    return status;
}

// Runs frames until the request reads `wanted`; its last status.
int wait_until(int id, int wanted) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = skw_get_request_status(id);
    while (status != wanted && std::chrono::steady_clock::now() < end) {
        trel::platform::main_queue().drain();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        status = skw_get_request_status(id);
    }
    return status;
}

void pop() {
    std::string text = skw_pop_purchased_skus();
    if (!text.empty())
        say("popped " + text);
}

} // namespace

int main(int argc, char **argv) {
    std::string command = argc > 1 ? argv[1] : "";
    skw_initialize();
    if (command == "drain") {
        trel::platform::main_queue().drain();
        say("popped " + std::string(skw_pop_purchased_skus()));
        return 0;
    }
    if (command == "subscribe") {
        if (wait_for(skw_create_request_sync_products("sub")) != 0 ||
            wait_for(skw_create_request_purchase_product("sub")) != 0)
            return 4;
        say("popped " + std::string(skw_pop_purchased_skus()));
        return 0;
    }
    if (command != "buy" || argc != 4)
        return 2;
    std::string run = argv[2];
    int count = std::atoi(argv[3]);
    std::string list;
    for (int i = 0; i < count; ++i)
        list += "r" + run + "_" + std::to_string(i) + ";";
    list.pop_back();
    if (wait_for(skw_create_request_sync_products(list.c_str())) != 0)
        return 3;
    say("ready");
    trel::platform::store::SandboxStoreKit *sandbox = trel::platform::sandbox_store_kit();
    if (!sandbox)
        return 5;
    for (int i = 0; i < count; ++i) {
        std::string sku = "r" + run + "_" + std::to_string(i);
        if (i % 3 == 2) {
            // Interrupted: the request fails; resolved, the purchase arrives and ends it done.
            sandbox->setSetting("interruptedPurchasesEnabled", "true");
            int id = skw_create_request_purchase_product(sku.c_str());
            if (wait_for(id) != 9602)
                return 6;
            sandbox->setSetting("interruptedPurchasesEnabled", "false");
            sandbox->resolve(sku);
            if (wait_until(id, 0) != 0)
                return 7;
        } else if (wait_for(skw_create_request_purchase_product(sku.c_str())) != 0) {
            return 4;
        }
        if (i % 4 == 3)
            for (const nlohmann::json &t : sandbox->listTransactions())
                if (t["product"] == sku && t["state"] == "purchased")
                    sandbox->refund(t["id"].get<std::string>());
        if (i % 2 == 1)
            pop();
    }
    pop();
    say("done");
    return 0;
}

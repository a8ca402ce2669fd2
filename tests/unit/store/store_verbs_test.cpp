// The device's store and its device-control verb, over a device folder of the test's own (the
// device is read once per process, so this is a binary of its own).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/core/dispatch.hpp"
#include "platform/events/events.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/store/store_verbs.hpp"
#include "support/test_support.hpp"

namespace trel::platform::store {
namespace {

// Keeps each update in the order it is delivered, so back() is the latest state. Answering true to
// shouldAddStorePayment lets a promoted purchase go ahead.
struct Observer : PaymentTransactionObserver {
    std::vector<Transaction> updates;
    void updatedTransactions(const std::vector<Transaction> &t) override {
        updates.insert(updates.end(), t.begin(), t.end());
    }
    void restoreCompletedTransactionsFinished() override {}
    void restoreCompletedTransactionsFailed(const StoreError &) override {}
    bool shouldAddStorePayment(const Product &) override { return true; }
};

// Sends the request in the form the verbs take and returns the whole reply, "ok" included, so
// refusals can be checked too.
nlohmann::json call(control::Verbs &verbs, std::vector<std::string> args) {
    return verbs.handle({{"verb", "store"}, {"args", args}});
}

// A task may queue another, so one pass need not be enough. The limit of ten rounds keeps a task
// that always queues itself again from hanging the test.
void drain() {
    for (int i = 0; i < 10 && main_queue().pending(); ++i)
        main_queue().drain();
}

// The store events a watcher got, as "event state" texts ("transaction deferred", ...).
std::vector<std::string> store_events(events::Watcher &watcher) {
    std::string lines;
    watcher.take(lines);
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < lines.size()) {
        // Each event is one JSON object ended by a newline, the last one too, and the loop relies
        // on that to move on. An event without a state gives its name and a trailing space.
        std::size_t end = lines.find('\n', at);
        nlohmann::json e = nlohmann::json::parse(lines.substr(at, end - at));
        out.push_back(e.value("event", "") + " " + e.value("state", ""));
        at = end + 1;
    }
    return out;
}

TEST(StoreVerbs, ListApprovePromoteDeclineAndClearTheDevicesTransactions) {
    test::TempDir device;
    // Both files and TREL_DEVICE must be in place before the first call that touches the store,
    // because later changes to the device would not be read.
    device.write("device.json", R"({"store": {"configuration": "P.storekit"},
                                    "screens": {"ask-to-buy": {"button": "manual"}}})");
    device.write("P.storekit", R"({"products": [{"productID": "noads", "type": "NonConsumable",
        "displayPrice": "2.99"}], "settings": {"_askToBuyEnabled": true}})");
    ::setenv("TREL_DEVICE", device.path().c_str(), 1);
    control::Verbs verbs;
    add_store_verbs(verbs);
    // Watching starts before any purchase so that the first "purchasing" event is caught. The
    // callback is empty because the test collects the events itself.
    auto watcher = events::Hub::shared().watch({"store"}, [] {});

    EXPECT_EQ(call(verbs, {"transactions"}),
              (nlohmann::json{{"ok", true}, {"result", nlohmann::json::array()}}));
    EXPECT_EQ(call(verbs, {"promote", "noads"})["ok"], false) << "no observer yet";
    Observer observer;
    device_store_kit().addTransactionObserver(observer);
    // With an observer in place, the refusal now comes from the product, which the catalogue does
    // not have.
    EXPECT_EQ(call(verbs, {"promote", "gone"})["ok"], false);
    EXPECT_EQ(call(verbs, {"promote", "noads"})["ok"], true);
    // Updates arrive through the main queue. Once it has run, ask-to-buy has taken the purchase
    // from purchasing to deferred, where it waits for a verb.
    drain();
    nlohmann::json list = call(verbs, {"transactions"})["result"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["state"], "deferred");
    std::string id = list[0]["id"];
    nlohmann::json approved = call(verbs, {"approve", id});
    ASSERT_EQ(approved["ok"], true) << approved.dump();
    EXPECT_EQ(approved["result"]["id"], id) << "what happened, not just true";
    EXPECT_EQ(approved["result"]["state"], "purchased");
    EXPECT_EQ(call(verbs, {"decline", id})["ok"], false) << "no longer deferred";
    drain();
    ASSERT_FALSE(observer.updates.empty());
    EXPECT_EQ(observer.updates.back().state, TransactionState::Purchased);
    EXPECT_EQ(call(verbs, {"transactions"})["result"][0]["state"], "purchased");
    // Three events for one purchase: the two refused promotions and the refused decline left no
    // trace.
    EXPECT_EQ(store_events(*watcher),
              (std::vector<std::string>{"transaction purchasing", "transaction deferred",
                                        "transaction purchased"}));

    // Everything at once: the catalogue with the price as the game formats it, the settings,
    // the transactions newest first.
    EXPECT_EQ(call(verbs, {"promote", "noads"})["ok"], true);
    drain();
    nlohmann::json state = call(verbs, {"state"});
    ASSERT_EQ(state["ok"], true) << state.dump();
    // The catalogue names neither storefront nor locale, so the price and the storefront show the
    // defaults, dollars and USA.
    EXPECT_EQ(state["result"]["products"][0]["formatted_price"], "$2.99");
    EXPECT_EQ(state["result"]["settings"]["ask_to_buy"], true);
    EXPECT_EQ(state["result"]["settings"]["storefront"], "USA");
    ASSERT_EQ(state["result"]["transactions"].size(), 2u);
    // The second promotion made a transaction with an identifier of its own and put it in front,
    // moving the approved one to index 1.
    EXPECT_NE(state["result"]["transactions"][0]["id"], id) << "newest first";
    EXPECT_EQ(state["result"]["transactions"][1]["id"], id);
    EXPECT_EQ(state["result"]["transactions"][1]["state"], "purchased");
    EXPECT_EQ(state["result"]["reviews_in_last_year"], 0);
    EXPECT_TRUE(state["result"]["waiting"].is_array());
    // Refused are no arguments, an unknown word, approve without its identifier, one argument too
    // many for clear and state, and three arguments.
    for (auto bad : std::vector<std::vector<std::string>>{
             {}, {"nonsense"}, {"approve"}, {"clear", "x"}, {"state", "x"}, {"a", "b", "c"}})
        EXPECT_EQ(call(verbs, bad)["ok"], false);
    EXPECT_EQ(call(verbs, {"clear"})["ok"], true);
    EXPECT_TRUE(call(verbs, {"transactions"})["result"].empty());
    // The observer is a local registered by reference, so it has to be taken off before it goes
    // out of scope.
    device_store_kit().removeTransactionObserver(observer);
}

} // namespace
} // namespace trel::platform::store

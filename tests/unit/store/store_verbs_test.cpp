// The device's store and its device-control verb, over a device folder of the test's own (the
// device is read once per process, so this is a binary of its own).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/core/dispatch.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/store/store_verbs.hpp"
#include "support/test_support.hpp"

namespace trel::platform::store {
namespace {

struct Observer : PaymentTransactionObserver {
    std::vector<Transaction> updates;
    void updatedTransactions(const std::vector<Transaction> &t) override {
        updates.insert(updates.end(), t.begin(), t.end());
    }
    void restoreCompletedTransactionsFinished() override {}
    void restoreCompletedTransactionsFailed(const StoreError &) override {}
    bool shouldAddStorePayment(const Product &) override { return true; }
};

nlohmann::json call(control::Verbs &verbs, std::vector<std::string> args) {
    return verbs.handle({{"verb", "store"}, {"args", args}});
}

void drain() {
    for (int i = 0; i < 10 && main_queue().pending(); ++i)
        main_queue().drain();
}

TEST(StoreVerbs, ListApprovePromoteDeclineAndClearTheDevicesTransactions) {
    test::TempDir device;
    device.write("device.json", R"({"store": {"configuration": "P.storekit"},
                                    "screens": {"ask-to-buy": {"button": "manual"}}})");
    device.write("P.storekit", R"({"products": [{"productID": "noads", "type": "NonConsumable",
        "displayPrice": "2.99"}], "settings": {"_askToBuyEnabled": true}})");
    ::setenv("TREL_DEVICE", device.path().c_str(), 1);
    control::Verbs verbs;
    add_store_verbs(verbs);

    EXPECT_EQ(call(verbs, {"transactions"}),
              (nlohmann::json{{"ok", true}, {"result", nlohmann::json::array()}}));
    EXPECT_EQ(call(verbs, {"promote", "noads"})["ok"], false) << "no observer yet";
    Observer observer;
    device_store_kit().addTransactionObserver(observer);
    EXPECT_EQ(call(verbs, {"promote", "gone"})["ok"], false);
    EXPECT_EQ(call(verbs, {"promote", "noads"})["ok"], true);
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
    EXPECT_EQ(observer.updates.back().state, 1);
    EXPECT_EQ(call(verbs, {"transactions"})["result"][0]["state"], "purchased");
    for (auto bad : std::vector<std::vector<std::string>>{
             {}, {"nonsense"}, {"approve"}, {"clear", "x"}, {"a", "b", "c"}})
        EXPECT_EQ(call(verbs, bad)["ok"], false);
    EXPECT_EQ(call(verbs, {"clear"})["ok"], true);
    EXPECT_TRUE(call(verbs, {"transactions"})["result"].empty());
    device_store_kit().removeTransactionObserver(observer);
}

} // namespace
} // namespace trel::platform::store

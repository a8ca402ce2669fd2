// What the tests of the sandbox's payment queue share: an observer and delegate that records
// what it is told, and a store over a device folder of the test's own, on the process's main
// queue and a device clock that keeps nothing.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/application/application.hpp"
#include "platform/application/sandbox_application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/clock/device_clock.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/store/storekit_file.hpp"
#include "support/test_support.hpp"

namespace trel::platform::store {

// What an observer of the sandbox saw.
struct Recorder : PaymentTransactionObserver, ProductsRequestDelegate {
    std::vector<Transaction> updates;
    int restoresFinished = 0, restoresFailed = 0;
    std::vector<StoreError> restoreErrors;
    std::vector<ProductsResponse> responses;
    std::vector<std::string> ends;
    std::vector<StoreError> requestErrors;
    void updatedTransactions(const std::vector<Transaction> &t) override {
        updates.insert(updates.end(), t.begin(), t.end());
    }
    void restoreCompletedTransactionsFinished() override { ++restoresFinished; }
    void restoreCompletedTransactionsFailed(const StoreError &e) override {
        ++restoresFailed;
        restoreErrors.push_back(e);
    }
    bool shouldAddStorePayment(const Product &) override { return true; }
    void didReceiveResponse(const ProductsResponse &r) override { responses.push_back(r); }
    void requestDidFinish(const std::string &) override { ends.push_back("finish"); }
    void requestDidFail(const std::string &, const StoreError &e) override {
        ends.push_back("fail");
        requestErrors.push_back(e);
    }
    std::vector<int> states() const {
        std::vector<int> s;
        for (const Transaction &t : updates)
            s.push_back(static_cast<int>(t.state)); // the platform's numbers
        return s;
    }
};

// coins (consumable), noads (non-consumable), vip (auto-renewable, monthly).
inline constexpr const char *kSandboxProducts = R"({"products": [
    {"productID": "coins", "type": "Consumable", "displayPrice": "0.99"},
    {"productID": "noads", "type": "NonConsumable", "displayPrice": "2.99"}],
    "subscriptionGroups": [{"subscriptions": [{"productID": "vip", "displayPrice": "1"}]}],
    "settings": )";

struct SandboxTest : ::testing::Test {
    test::TempDir dir;
    SandboxApplication app;
    Recorder recorder;

    // A store over <dir>/store whose configuration is `products` (a file's text up to its
    // "settings" value) with `settings`; the recorder observes it.
    std::unique_ptr<SandboxStoreKit> open(const std::string &settings,
                                          const std::string &screens = "{}",
                                          const std::string &products = kSandboxProducts) {
        std::string file = products + settings + "}";
        answers = ScreenAnswers(nlohmann::json::parse(screens));
        auto kit = SandboxStoreKit::open(dir.path() / "store", parse_storekit(file, nullptr), true,
                                         app, answers, main_queue(), clock, nullptr);
        if (kit)
            kit->addTransactionObserver(recorder);
        return kit;
    }
    void drain() {
        for (int i = 0; i < 10 && main_queue().pending(); ++i)
            main_queue().drain();
    }
    ScreenAnswers answers;
    DeviceClock clock{std::filesystem::path(), &main_queue()};
};

} // namespace trel::platform::store

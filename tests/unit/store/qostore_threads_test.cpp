// QoStore's pop text while transactions arrive on another thread: the payment queue may call
// its observer from a thread of its own while the scripts pop on theirs.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/store/fake_store_kit.hpp"
#include "platform/store/memory_purchase_journal.hpp"
#include "services/qostore/QoStore.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

using platform::store::FakeStoreKit;
using platform::store::MemoryPurchaseJournal;
using platform::store::Transaction;
using platform::store::TransactionState;

// Every identifier delivered (purchased or restored, one or several per update) is in exactly
// one pop text, with its own list's suffix, and the texts are whole entries.
TEST(StoreThreads, EachIdentifierIsPoppedExactlyOnceWhilePurchasesArrive) {
    test::LogCapture quiet; // the lines are not the point here
    FakeStoreKit kit;       // touched by the delivering thread only
    MemoryPurchaseJournal journal;
    QoRequestManager registry;
    QoStore store{kit, journal, registry};
    constexpr int kCount = 2000;

    std::atomic<bool> delivered{false};
    std::thread queue([&] {
        for (int i = 0; i < kCount;) {
            std::vector<Transaction> batch;
            for (int n = 1 + i % 3; n > 0 && i < kCount; --n, ++i) {
                Transaction t;
                t.transactionIdentifier = "t" + std::to_string(i);
                t.productIdentifier = "sku" + std::to_string(i);
                t.state = i % 4 == 3 ? TransactionState::Restored : TransactionState::Purchased;
                batch.push_back(std::move(t));
            }
            store.updatedTransactions(batch);
        }
        delivered = true;
    });

    std::map<std::string, int> seen;
    auto take = [&](std::string_view text) {
        while (!text.empty()) {
            std::size_t end = text.find(';');
            ASSERT_NE(end, std::string_view::npos) << "a torn entry: " << text;
            std::string entry(text.substr(0, end));
            text.remove_prefix(end + 1);
            std::size_t colon = entry.find(':');
            ASSERT_NE(colon, std::string::npos) << entry;
            std::string sku = entry.substr(0, colon);
            int i = std::stoi(sku.substr(3));
            EXPECT_EQ(entry.substr(colon + 1), i % 4 == 3 ? "restored" : "purchased") << entry;
            ++seen[sku];
        }
    };
    while (!delivered.load())
        take(store.popPurchasedSkus());
    queue.join();
    take(store.popPurchasedSkus());
    EXPECT_STREQ(store.popPurchasedSkus(), "");

    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount));
    for (const auto &[sku, times] : seen)
        EXPECT_EQ(times, 1) << sku;
    EXPECT_EQ(kit.finished().size(), static_cast<std::size_t>(kCount));
}

} // namespace
} // namespace trel

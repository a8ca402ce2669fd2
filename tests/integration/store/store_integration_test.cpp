// The store across processes: a game process killed at random moments while it buys (some
// purchases interrupted and resolved, some refunded), and while a subscription renews every
// second, loses no purchase or renewal that the sandbox completed, and gives none twice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sqlite/database.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/store/store_rows.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"

extern char **environ;

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::sqlite::Database;
using platform::sqlite::Statement;
using platform::sqlite::Step;

constexpr int kRuns = 100;
constexpr int kPerRun = 10;

fs::path make_device(const fs::path &folder) {
    fs::create_directories(folder);
    std::ofstream file(folder / "Products.storekit");
    file << R"({"settings": {"_disableDialogs": true}, "products": [)";
    for (int run = 0; run < kRuns; ++run)
        for (int i = 0; i < kPerRun; ++i)
            file << (run || i ? "," : "") << R"({"productID": "r)" << run << "_" << i
                 << R"(", "type": "Consumable", "displayPrice": "0.99"})";
    file << R"(], "subscriptionGroups": [{"subscriptions": [{"productID": "sub", )"
         << R"("recurringSubscriptionPeriod": "P1M", "displayPrice": "0.99"}]}]})"
         << "\n";
    std::ofstream(folder / "device.json")
        << R"({"store": {"configuration": "Products.storekit", "renewal_every_s": 1}})";
    return folder;
}

// The skus of a pop text, in order.
std::vector<std::string> skus_of(const std::string &output) {
    std::vector<std::string> skus;
    std::size_t at = 0;
    while ((at = output.find("popped ", at)) != std::string::npos) {
        at += 7;
        std::size_t end = output.find('\n', at);
        std::string text = output.substr(at, end - at);
        std::size_t from = 0, colon;
        while ((colon = text.find(":purchased;", from)) != std::string::npos) {
            skus.push_back(text.substr(from, colon - from));
            from = colon + 11;
        }
        at = end;
    }
    return skus;
}

TEST(StoreDurability, PurchasesSurviveSigkillAndArePoppedOnce) {
    test::TempDir tmp;
    fs::path device = make_device(tmp.path() / "device");
    std::mt19937 random(20261214);
    std::multiset<std::string> popped;
    int kills = 0;
    auto start = Clock::now();
    // The subscription renews through the runs: renewals come due while no run is alive (at
    // the next start) and while one runs.
    {
        test::ChildProcess subscriber({TREL_STORE_PEER, "subscribe"}, device, /*quiet=*/true);
        ASSERT_EQ(subscriber.wait(), 0);
        for (std::string &sku : skus_of(subscriber.output()))
            popped.insert(std::move(sku));
    }
    // When the first period ends, in Unix milliseconds: the renewals fall on whole seconds
    // after it.
    std::int64_t periodEnds = 0;
    {
        std::string why;
        auto store = Database::open(device / "store" / "transactions.sqlite",
                                    platform::sqlite::Durability::ProcessKill,
                                    platform::store::kTransactionsSchema, &why);
        ASSERT_TRUE(store) << why;
        Statement ends(*store, "SELECT expires FROM subscriptions WHERE product = 'sub'");
        ASSERT_EQ(ends.step(), Step::Row);
        periodEnds = ends.int64At(0);
    }
    // How long a run may live before it is killed: shortened whenever a run finished first, so
    // that on a fast machine too most runs end killed among their purchases.
    auto killAfter = std::chrono::microseconds(40000);
    for (int run = 0; run < kRuns; ++run) {
        test::ChildProcess peer(
            {TREL_STORE_PEER, "buy", std::to_string(run), std::to_string(kPerRun)}, device,
            /*quiet=*/true);
        ASSERT_TRUE(peer.waitFor("ready")) << "run " << run;
        // Somewhere among its purchases, each a few SQLite commits.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % killAfter.count()));
        peer.kill();
        int status = peer.wait();
        kills += status == 128 + SIGKILL;
        if (status == 0)
            killAfter = std::max(killAfter * 3 / 4, std::chrono::microseconds(1000));
        ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << "run " << run << ": " << status;
        for (std::string &sku : skus_of(peer.output()))
            popped.insert(std::move(sku));
    }
    // Six periods at least before the last run, however fast the runs went (3.5 s on a fast
    // machine): the renewals counted below also come due while no run is alive, and it takes
    // them. It starts half-way through a period, so that no renewal falls due while it runs
    // (one would be completed after its pop, and left unfinished when it ends).
    std::this_thread::sleep_until(start + 6s);
    {
        auto unix_ms = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
        std::int64_t now = unix_ms();
        std::int64_t next = periodEnds + ((now - periodEnds) / 1000 + 1) * 1000 + 500;
        std::this_thread::sleep_for(std::chrono::milliseconds(next - now));
    }
    test::ChildProcess last({TREL_STORE_PEER, "drain"}, device, /*quiet=*/true);
    ASSERT_EQ(last.wait(), 0);
    for (std::string &sku : skus_of(last.output()))
        popped.insert(std::move(sku));
    EXPECT_LT(Clock::now() - start, 60s);
    EXPECT_GE(kills, kRuns / 4) << "the runs should mostly end killed";

    for (const std::string &sku : popped) {
        if (sku != "sub") {
            EXPECT_EQ(popped.count(sku), 1u) << sku << " popped twice";
        }
    }

    // What the sandbox completed, and what the device noted as taken by a pop.
    std::string why;
    auto sandbox = Database::open(device / "store" / "transactions.sqlite",
                                  platform::sqlite::Durability::ProcessKill,
                                  platform::store::kTransactionsSchema, &why);
    ASSERT_TRUE(sandbox) << why;
    std::set<std::string> completed, unfinished, renewals;
    Statement bought(*sandbox, "SELECT product, finished, id FROM transactions WHERE state = 1");
    while (bought.step() == Step::Row) {
        completed.insert(bought.bytesAt(0));
        if (bought.int64At(1) == 0)
            unfinished.insert(bought.bytesAt(0));
        if (bought.bytesAt(0) == "sub")
            renewals.insert(bought.bytesAt(2));
    }
    EXPECT_GE(renewals.size(), 5u) << "the subscription renewed through the runs";
    EXPECT_TRUE(unfinished.empty()) << "the last run processed every held transaction";
    auto journal = Database::open(device / "store" / "purchases.sqlite",
                                  platform::sqlite::Durability::ProcessKill,
                                  platform::store::kPurchasesSchema, &why);
    ASSERT_TRUE(journal) << why;
    std::set<std::string> taken;
    std::size_t subTaken = 0;
    int waiting = 0;
    Statement rows(*journal, "SELECT sku, taken, transaction_id FROM skus");
    while (rows.step() == Step::Row) {
        waiting += rows.int64At(1) == 0;
        if (rows.bytesAt(0) == "sub") {
            // One row per renewal: each completed one reached the journal, once.
            EXPECT_TRUE(renewals.count(rows.bytesAt(2))) << rows.bytesAt(2);
            ++subTaken;
            taken.insert("sub");
            continue;
        }
        EXPECT_TRUE(taken.insert(rows.bytesAt(0)).second) << rows.bytesAt(0) << " kept twice";
    }
    EXPECT_EQ(subTaken, renewals.size()) << "every renewal reached a pop";
    EXPECT_LE(popped.count("sub"), subTaken) << "a renewal was popped twice";
    EXPECT_EQ(waiting, 0) << "the last pop took everything";
    EXPECT_GT(completed.size(), 0u);
    for (const std::string &sku : completed)
        EXPECT_TRUE(taken.count(sku)) << sku << " was completed but never reached a pop";
    // A pop's text can be lost only with the process that got it, between its return and the
    // print; everything printed was taken.
    for (const std::string &sku : popped)
        EXPECT_TRUE(taken.count(sku)) << sku;
}

} // namespace
} // namespace trel

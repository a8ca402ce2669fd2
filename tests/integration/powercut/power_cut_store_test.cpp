// Power cuts in the store's transactions: each state a transaction was reported in, and the
// hard cases device control brings (an interrupted purchase and its resolution, a refund, a
// delete, a renewal that failed to bill and its recovery), are read back after a cut.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/application/application.hpp"
#include "platform/application/sandbox_application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/clock/device_clock.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/store/store_state.hpp"
#include "platform/store/storekit_file.hpp"
#include "power_cut_runs.hpp"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace test::powercut;

// "ID S": transaction ID reported to the observer in state S (0 purchasing, 4 deferred, 1
// purchased, 2 failed); "ID finished": finished by the observer.
TEST_F(PowerCut, StoreTransactionsKeepTheirReportedStates) {
    // Reports from inside the callback, so a state counts as promised from the moment the observer
    // hears of it. The enum's number goes into the line, which is why the check has to understand
    // both numbers and the words of the store's file.
    struct Observer : platform::store::PaymentTransactionObserver {
        Report report;
        void updatedTransactions(const std::vector<platform::store::Transaction> &list) override {
            for (const auto &t : list)
                report(t.transactionIdentifier + " " + std::to_string(static_cast<int>(t.state)));
        }
        void restoreCompletedTransactionsFinished() override {}
        void restoreCompletedTransactionsFailed(const platform::store::StoreError &) override {}
        bool shouldAddStorePayment(const platform::store::Product &) override { return true; }
    };
    // Each round takes one payment through its whole life: bought, deferred, approved or declined,
    // then finished. The queue is drained between these steps because each one reads the
    // transactions the step before it left.
    auto workload = [](const fs::path &folder, const Report &report) {
        platform::SandboxApplication app;
        platform::ScreenAnswers answers(nlohmann::json{{"ask-to-buy", {{"button", "later"}}}});
        platform::DeviceClock clock{fs::path(), &platform::main_queue()};
        // Every payment asks to buy; device control approves or declines it.
        auto catalogue = platform::store::parse_storekit(
            R"({"products": [{"productID": "coins", "type": "Consumable", "displayPrice": "1"},
                {"productID": "noads", "type": "NonConsumable", "displayPrice": "2"}],
                "settings": {"_askToBuyEnabled": true, "_disableDialogs": true}})",
            nullptr);
        std::string why;
        auto kit = platform::store::SandboxStoreKit::open(folder / "store", std::move(catalogue),
                                                          true, app, answers,
                                                          platform::main_queue(), clock, &why);
        // _exit ends the process at once, with no destructors and no atexit handlers, and with a
        // status of its own for a store that did not open.
        if (!kit)
            _exit(4);
        Observer observer;
        observer.report = report;
        kit->addTransactionObserver(observer);
        // Even rounds buy coins and odd ones noads. Rounds 0, 3 and 6 are declined and the others
        // approved, so both products meet both outcomes: round 0 declines coins, round 3 declines
        // noads, round 1 approves noads and round 2 approves coins.
        for (int i = 0; i < 8; ++i) {
            kit->addPayment(*kit->catalogue().find(i % 2 ? "noads" : "coins"));
            drain_main_queue();
            for (const auto &t : kit->transactions()) {
                if (t.state == platform::store::TransactionState::Deferred)
                    i % 3 ? kit->approve(t.transactionIdentifier)
                          : kit->decline(t.transactionIdentifier);
            }
            drain_main_queue();
            for (const auto &t : kit->transactions())
                if (t.state == platform::store::TransactionState::Purchased ||
                    t.state == platform::store::TransactionState::Failed) {
                    // The report follows the call's return. Made before it, a cut inside
                    // finishTransaction would leave a promise the store had not yet given.
                    kit->finishTransaction(t);
                    report(t.transactionIdentifier + " finished");
                }
        }
        // The observer is declared after the kit and so is destroyed before it; it is taken off
        // while both still exist.
        kit->removeTransactionObserver(observer);
    };
    auto check = [](const fs::path &folder, const std::vector<std::string> &reported) {
        // How far each state is along a transaction's way.
        auto rank = [](const std::string &state) {
            // Takes the file's words and the observer's numbers alike. Purchased and failed share
            // rank 2, as both end the way. A report of "4" has rank 1: a file reading "purchasing"
            // (0) has gone back and fails, while "purchased" (2) passes, since a later state may
            // reach the disk before its own report is made.
            return state == "purchasing" || state == "0" ? 0
                   : state == "deferred" || state == "4" ? 1
                                                         : 2;
        };
        nlohmann::json kept = platform::store::read_store_folder(folder / "store", 0);
        std::map<std::string, nlohmann::json> byId;
        for (const auto &t : kept["transactions"])
            byId[t["id"].get<std::string>()] = t;
        // Lines are checked one by one against the single state on disk, so a transaction with
        // several reports has to satisfy all of them.
        for (const std::string &line : reported) {
            auto parts = split(line, ' ');
            auto it = byId.find(parts[0]);
            if (it == byId.end())
                return "transaction " + line + " was reported and is lost";
            const nlohmann::json &t = it->second;
            // Finishing is a flag beside the state, so this line is judged by the flag alone. The
            // state is covered by the transaction's other lines.
            if (parts[1] == "finished") {
                if (!t["finished"].get<bool>())
                    return "transaction " + parts[0] + " was finished and is unfinished again";
            } else if (rank(t["state"].get<std::string>()) < rank(parts[1])) {
                return "transaction " + parts[0] + " was reported in state " + parts[1] +
                       " and reads " + t["state"].get<std::string>();
            } else if (parts[1] == "1" || parts[1] == "2") {
                // Rank cannot tell the two end states apart, so a final report is compared by its
                // exact word: "1" has to read purchased and "2" failed.
                if (t["state"] != (parts[1] == "1" ? "purchased" : "failed"))
                    return "transaction " + line + " reads " + t["state"].get<std::string>();
            }
        }
        return std::string();
    };
    cut_many("store transactions", workload, check);
}

// The store's hard cases in the mix: "ID interrupted" (a purchase failed as interrupted), "ID
// resolved" and "NEW purchased" (the purchase that completes it), "ID refunded", "ID deleted",
// "vip retry" (the renewal failed to bill) and "vip recovered" (its billing resolved).
TEST_F(PowerCut, StoreHardCasesKeepWhatTheyReported) {
    // Only collects updates. The workload makes the reports itself, after the control call
    // concerned has returned, because interruptions, refunds and deletions are not told apart by a
    // state number.
    struct Observer : platform::store::PaymentTransactionObserver {
        std::vector<platform::store::Transaction> updates;
        void updatedTransactions(const std::vector<platform::store::Transaction> &list) override {
            updates.insert(updates.end(), list.begin(), list.end());
        }
        void restoreCompletedTransactionsFinished() override {}
        void restoreCompletedTransactionsFailed(const platform::store::StoreError &) override {}
        bool shouldAddStorePayment(const platform::store::Product &) override { return true; }
    };
    using platform::store::TransactionState;
    auto workload = [](const fs::path &folder, const Report &report) {
        platform::SandboxApplication app;
        platform::ScreenAnswers answers(nlohmann::json::object());
        platform::DeviceClock clock{fs::path(), &platform::main_queue()};
        auto catalogue = platform::store::parse_storekit(
            R"({"products": [{"productID": "coins", "type": "Consumable", "displayPrice": "1"},
                {"productID": "noads", "type": "NonConsumable", "displayPrice": "2"}],
                "subscriptionGroups": [{"subscriptions": [{"productID": "vip",
                "displayPrice": "3"}]}], "settings": {"_disableDialogs": true}})",
            nullptr);
        std::string why;
        auto kit = platform::store::SandboxStoreKit::open(folder / "store", std::move(catalogue),
                                                          true, app, answers,
                                                          platform::main_queue(), clock, &why);
        if (!kit)
            _exit(4);
        // Pairs with the advance of 61 further down, which takes the clock one past a renewal
        // period.
        kit->setRenewalEvery(60);
        Observer observer;
        kit->addTransactionObserver(observer);
        // Returns a copy, so what a caller takes from it stays valid when later updates make the
        // vector grow. back() needs at least one update, hence the payment and the drain before
        // the first use.
        auto last = [&] { return observer.updates.back(); };
        // The subscription is bought before the rounds, so that there is something to renew when
        // the clock is moved at the end.
        kit->addPayment(*kit->catalogue().find("vip"));
        drain_main_queue();
        // Rounds 0, 2 and 4 are interrupted. Rounds 0 and 3 buy noads, the others coins. Round 1
        // adds a refund to a plain purchase, and round 4 puts an interruption, its resolution, a
        // refund and a delete together.
        for (int i = 0; i < 6; ++i) {
            const bool interrupted = i % 2 == 0;
            kit->setSetting("interruptedPurchasesEnabled", interrupted ? "true" : "false");
            kit->addPayment(*kit->catalogue().find(i % 3 ? "coins" : "noads"));
            drain_main_queue();
            // Taken before resolve, because the purchase that completes an interrupted one has an
            // ID of its own and may become the latest update.
            const std::string id = last().transactionIdentifier;
            if (interrupted) {
                report(id + " interrupted");
                // The answer describes the completing purchase. Its ID is reported separately from
                // the interrupted one, so the check follows both transactions.
                nlohmann::json bought = kit->resolve(id);
                report(id + " resolved");
                report(bought["id"].get<std::string>() + " purchased");
            } else {
                report(id + " purchased");
            }
            drain_main_queue();
            if (i % 3 == 1) {
                // Refunds the latest update after the drain, which in an interrupted round need
                // not be the transaction held in id.
                kit->refund(last().transactionIdentifier);
                report(last().transactionIdentifier + " refunded");
            }
            if (i == 4) {
                kit->remove(id);
                report(id + " deleted");
            }
        }
        // Set before the clock moves, since the renewal that falls due in that move is the one
        // meant to fail.
        kit->setSetting("shouldEnterBillingRetryOnRenewal", "true");
        std::string moved;
        clock.advance(61, &moved);
        drain_main_queue();
        report("vip retry");
        // Takes the product ID here, where the rounds above pass a transaction ID.
        kit->resolve("vip");
        report("vip recovered");
        drain_main_queue();
        kit->removeTransactionObserver(observer);
    };
    auto check = [](const fs::path &folder, const std::vector<std::string> &reported) {
        nlohmann::json kept = platform::store::read_store_folder(folder / "store", 0);
        std::map<std::string, nlohmann::json> byId;
        for (const auto &t : kept["transactions"])
            byId[t["id"].get<std::string>()] = t;
        // Gathered before the main pass, because a transaction's earlier lines stand ahead of its
        // "deleted" line. Without this set, "ID interrupted" would be judged as lost although the
        // ID was deleted on purpose later.
        std::set<std::string> deleted;
        for (const std::string &line : reported)
            if (split(line, ' ')[1] == "deleted")
                deleted.insert(split(line, ' ')[0]);
        std::string vip;
        // Stays empty when no subscription was read back, which is how the lost case is told from
        // "retry" and "renews". The catalogue holds one subscription, so the loop has no more than
        // that to choose from.
        for (const auto &sub : kept["subscriptions"])
            vip = sub.contains("retry_until") ? "retry" : "renews";
        for (const std::string &line : reported) {
            auto parts = split(line, ' ');
            const std::string &id = parts[0], &what = parts[1];
            if (id == "vip") {
                if (what == "recovered" && vip != "renews")
                    return "the subscription's billing was recovered and reads " + vip;
                // Only the subscription's presence is asked for. Its recovery may already be on
                // disk when the cut comes before "vip recovered", so "renews" is as good an answer
                // here as "retry".
                if (what == "retry" && vip.empty())
                    return std::string("the subscription in billing retry is lost");
                continue;
            }
            auto it = byId.find(id);
            // A deleted ID is judged by its "deleted" line alone; its other lines are passed over.
            if (what == "deleted" || deleted.count(id)) {
                if (it != byId.end() && what == "deleted")
                    return "transaction " + id + " was deleted and is there again";
                continue;
            }
            if (it == byId.end())
                return "transaction " + line + " was reported and is lost";
            const nlohmann::json &t = it->second;
            const std::string issue = t.value("issue", "");
            // "resolved" is accepted too, for the resolution can be stored before it is reported.
            // The reverse does not hold: once "resolved" was reported, the next test takes nothing
            // less.
            if (what == "interrupted" && issue != "interrupted" && issue != "resolved")
                return "transaction " + id + " was interrupted and reads issue '" + issue + "'";
            if (what == "resolved" && issue != "resolved")
                return "transaction " + id + " was resolved and reads issue '" + issue + "'";
            // Holds for refunded purchases as well: the state has to stay "purchased", with the
            // refund recorded under a key of its own. Round 1 reports the same transaction in both
            // ways.
            if (what == "purchased" && t["state"] != "purchased")
                return "transaction " + id + " was purchased and reads " +
                       t["state"].get<std::string>();
            if (what == "refunded" && !t.contains("refunded"))
                return "transaction " + id + " was refunded and reads as not";
        }
        return std::string();
    };
    cut_many("store hard cases", workload, check);
}

} // namespace
} // namespace trel

// The sandbox's payment queue with its screens: products requests, payments, deferred and
// unfinished transactions, restores, the rating prompt, device control's decisions and
// subscriptions that renew.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/application/application.hpp"
#include "platform/application/sandbox_application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/clock/device_clock.hpp"
#include "platform/control/verbs.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/network/network.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/store/store_state.hpp"
#include "platform/store/storekit_file.hpp"
#include "sandbox_fixture.hpp"
#include "support/test_support.hpp"

namespace trel::platform::store {
namespace {

using namespace std::chrono_literals;

// Four identifiers go in: the two in the catalogue come back as products, while the empty one and
// "gone" come back as invalid, in the order asked. The products don't follow the request's order:
// "noads" was asked for first, yet "coins" leads the answer.
TEST_F(SandboxTest, ProductsRequestAnswersFoundAndInvalidIdentifiers) {
    auto kit = open(R"({})");
    kit->startProductsRequest({"", "noads", "coins", "gone"}, recorder);
    EXPECT_TRUE(recorder.responses.empty()) << "never inside the call";
    drain();
    ASSERT_EQ(recorder.responses.size(), 1u);
    ASSERT_EQ(recorder.responses[0].products.size(), 2u);
    EXPECT_EQ(recorder.responses[0].products[0].productIdentifier, "coins");
    EXPECT_EQ(recorder.responses[0].invalidProductIdentifiers,
              (std::vector<std::string>{"", "gone"}));
    EXPECT_EQ(recorder.ends, std::vector<std::string>{"finish"});

    // A second store over the same folder, set to fail product loading. Its request reports to
    // `other`, a delegate with no earlier answers, so one "fail" and no response is all it may
    // hold.
    auto failing = open(R"({"_storeKitErrors": [{"name": "Load Products", "enabled": true}]})");
    Recorder other;
    failing->startProductsRequest({"coins"}, other);
    drain();
    EXPECT_TRUE(other.responses.empty());
    EXPECT_EQ(other.ends, std::vector<std::string>{"fail"});
}

TEST_F(SandboxTest, APaymentGoesThroughThePurchaseSheetAsConfigured) {
    // One row is a store configuration, the scripted answers of the screens, and the states the
    // observer must see, in order. The numbers are the platform's: 0 purchasing, 1 purchased, 2
    // failed, 4 deferred. So {0, 4, 1} is a payment that waited for a parent and was then
    // approved. In the last row dialogs are off, so the scripted "cancel" is not asked for and the
    // purchase succeeds.
    struct Case {
        const char *settings, *screens;
        std::vector<int> states;
    } cases[] = {
        {"{}", "{}", {0, 1}},
        {"{}", R"({"purchase-sheet": {"button": "cancel"}})", {0, 2}},
        {R"({"_failTransactionsEnabled": true})", "{}", {0, 2}},
        {R"({"_storeKitErrors": [{"name": "Purchase", "enabled": true}]})", "{}", {0, 2}},
        {R"({"_askToBuyEnabled": true})", R"({"ask-to-buy": {"button": "approve"}})", {0, 4, 1}},
        {R"({"_askToBuyEnabled": true})", R"({"ask-to-buy": {"button": "decline"}})", {0, 4, 2}},
        {R"({"_askToBuyEnabled": true})", R"({"ask-to-buy": {"button": "later"}})", {0, 4}},
        {R"({"_disableDialogs": true})", R"({"purchase-sheet": {"button": "cancel"}})", {0, 1}},
    };
    for (const Case &c : cases) {
        // The recorder belongs to the fixture and keeps adding up; without this the second row
        // would still hold the first row's {0, 1}.
        recorder.updates.clear();
        auto kit = open(c.settings, c.screens);
        // The rows share one folder on disk, and transactions nobody finished survive in it.
        // Clearing keeps the count of one below about this row's payment alone.
        kit->clear();
        kit->addPayment(*kit->catalogue().find("coins"));
        drain();
        EXPECT_EQ(recorder.states(), c.states) << c.settings << " " << c.screens;
        // The states are checked with EXPECT, which lets the row go on after a mismatch, so back()
        // needs its own guard against an empty list.
        if (!recorder.updates.empty() &&
            recorder.updates.back().state == TransactionState::Failed) {
            EXPECT_TRUE(recorder.updates.back().error);
        }
        // A payment stays one transaction as its state changes: even the rows that pass through
        // purchasing, deferred and purchased count 1 here.
        EXPECT_EQ(kit->transactions().size(), 1u) << "unfinished until the observer finishes it";
        kit->removeTransactionObserver(recorder);
    }
}

// Offline the store cannot be reached: a payment fails without a sheet, and so does one whose
// sheet is answered after the network went; back online, payments go through.
TEST_F(SandboxTest, OfflineAPaymentFailsWithoutASheet) {
    // The network switch is shared by the whole process. A failed ASSERT returns from the test
    // early, so the switch is turned back in a destructor; otherwise later tests would run
    // offline.
    struct BackOnline {
        ~BackOnline() { set_device_network_online(true); }
    } backOnline;
    // "manual" keeps the sheet up until press() is called, which gives the test time to cut the
    // network while it is open.
    auto kit = open("{}", R"({"purchase-sheet": {"button": "manual"}})");
    kit->clear();
    kit->addPayment(*kit->catalogue().find("coins")); // its sheet waits for a tap
    drain();
    ASSERT_EQ(shown_system_screens(app).size(), 1u);
    set_device_network_online(false);
    kit->addPayment(*kit->catalogue().find("noads"));
    drain();
    EXPECT_EQ(shown_system_screens(app).size(), 1u) << "no sheet offline";
    // In order: coins purchasing, noads purchasing, noads failed. Coins has no outcome yet because
    // its sheet is still up.
    ASSERT_EQ(recorder.states(), (std::vector<int>{0, 0, 2}));
    EXPECT_EQ(recorder.updates.back().productIdentifier, "noads");
    ASSERT_TRUE(recorder.updates.back().error);
    EXPECT_EQ(recorder.updates.back().error->code, kErrorUnknown);
    EXPECT_EQ(recorder.updates.back().error->message, "Cannot connect to iTunes Store");

    ASSERT_EQ(shown_system_screens(app).front()->kind(), "purchase-sheet");
    // Pressing "buy" is not enough: the network went after this sheet came up, so the answer ends
    // in a second failure, this time for coins.
    ASSERT_TRUE(shown_system_screens(app).front()->press("buy"));
    drain();
    ASSERT_EQ(recorder.states(), (std::vector<int>{0, 0, 2, 2}));
    EXPECT_EQ(recorder.updates.back().productIdentifier, "coins");

    set_device_network_online(true);
    // Detached before the store is replaced. The assignment below opens the new store first and
    // destroys the old one afterwards, so the two exist together for a moment, and open() attaches
    // the recorder to the new one.
    kit->removeTransactionObserver(recorder);
    kit = open("{}");
    // Emptied so that the {0, 1} below describes just the payment made online.
    recorder.updates.clear();
    kit->addPayment(*kit->catalogue().find("coins"));
    drain();
    EXPECT_EQ(recorder.states(), (std::vector<int>{0, 1}));
}

// One screen at a time: a payment made while another screen is up is not cancelled; its sheet
// waits its turn and is answered once the other screen has gone.
TEST_F(SandboxTest, APaymentMadeWhileAnotherScreenIsUpWaitsForItsSheet) {
    // Only the test screen is manual; the purchase sheet has no script and buys by itself once it
    // is up. open() also fills the fixture's `answers`, so it must run before
    // present_system_screen() uses them.
    auto kit = open("{}", R"({"test-screen": {"button": "manual"}})");
    kit->clear();
    auto other = std::make_shared<SystemScreen>("test-screen", "Another screen",
                                                std::vector<ScreenButton>{{"ok", {}}}, "ok");
    ASSERT_TRUE(present_system_screen(app, other, answers));
    kit->addPayment(*kit->catalogue().find("coins"));
    drain();
    EXPECT_EQ(recorder.states(), std::vector<int>{0}) << "purchasing, not failed";
    ASSERT_EQ(shown_system_screens(app).size(), 1u);
    EXPECT_EQ(shown_system_screens(app).front()->kind(), "test-screen");
    ASSERT_TRUE(other->press("ok"));
    // The waiting sheet looks again every 50 ms of the main queue.
    auto start = std::chrono::steady_clock::now();
    // Real time has to pass for the sheet to look again, and the fixture's drain() does not sleep,
    // hence the short sleeps here. Two updates mean purchasing plus the outcome. The five-second
    // limit turns a sheet that doesn't come into a failed check, not a hang.
    while (recorder.updates.size() < 2 && std::chrono::steady_clock::now() - start < 5s) {
        std::this_thread::sleep_for(5ms);
        main_queue().drain();
    }
    EXPECT_EQ(recorder.states(), (std::vector<int>{0, 1})) << "the sheet came up and was bought";
    EXPECT_TRUE(shown_system_screens(app).empty());
}

// The inner block stands for a first run of the game: its store is destroyed at the closing brace,
// and the second store reads what it left in the same folder.
TEST_F(SandboxTest, UnfinishedTransactionsOutliveTheProcessAndDeferredOnesAreDecidedLater) {
    {
        auto kit = open(R"({"_askToBuyEnabled": true})", R"({"ask-to-buy": {"button": "manual"}})");
        // The order matters later: noads becomes held[0], which is approved, and coins becomes
        // held[1], which is declined.
        for (const char *id : {"noads", "coins"}) {
            kit->addPayment(*kit->catalogue().find(id));
            drain();
            auto shown = shown_system_screens(app);
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0]->kind(), "ask-to-buy");
            // "later" closes the question without deciding it, so the transaction stays deferred
            // and the next payment again finds exactly one screen up.
            EXPECT_TRUE(shown[0]->press("later"));
            drain();
        }
    }
    // Drops the purchasing and deferred updates of the first run. As this comes before open(), the
    // {1, 2} expected below also shows that the held transactions are not reported again as
    // deferred.
    recorder.updates.clear();
    auto kit = open(R"({"_askToBuyEnabled": true})");
    auto held = kit->transactions();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].state, TransactionState::Deferred);
    // Device control's answers: the transaction in its new state.
    nlohmann::json approved = kit->approve(held[0].transactionIdentifier);
    EXPECT_EQ(approved["id"], held[0].transactionIdentifier);
    EXPECT_EQ(approved["product"], held[0].productIdentifier);
    EXPECT_EQ(approved["state"], "purchased");
    nlohmann::json declined = kit->decline(held[1].transactionIdentifier);
    EXPECT_EQ(declined["id"], held[1].transactionIdentifier);
    EXPECT_EQ(declined["state"], "failed");
    EXPECT_EQ(declined["error"], "declined by the approver");
    // A decision is final: a transaction already declined can't be approved, and it is refused in
    // the same way as an unknown identifier.
    EXPECT_THROW(kit->approve(held[1].transactionIdentifier), control::ControlError);
    EXPECT_THROW(kit->approve("nope"), control::ControlError);
    drain();
    EXPECT_EQ(recorder.states(), (std::vector<int>{1, 2}));
    for (const Transaction &t : kit->transactions())
        kit->finishTransaction(t);
    EXPECT_TRUE(kit->transactions().empty());
    // Finishing takes a transaction out of transactions(), but the list given to device control
    // keeps it, marked as finished.
    nlohmann::json list = kit->listTransactions();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["state"], "purchased");
    EXPECT_EQ(list[0]["finished"], true);
    EXPECT_EQ(list[1]["state"], "failed");
}

TEST_F(SandboxTest, RestoreGivesEveryRestorablePurchaseButNoConsumable) {
    auto kit = open("{}");
    // With nothing bought yet, a restore still ends with its "finished" call and delivers no
    // transactions.
    kit->restoreCompletedTransactions();
    drain();
    EXPECT_TRUE(recorder.updates.empty());
    EXPECT_EQ(recorder.restoresFinished, 1);
    for (const char *id : {"coins", "noads", "vip"}) {
        kit->addPayment(*kit->catalogue().find(id));
        drain();
    }
    recorder.updates.clear();
    kit->restoreCompletedTransactions();
    drain();
    // Three products were bought, but coins is consumable, so only noads and vip return.
    ASSERT_EQ(recorder.updates.size(), 2u);
    EXPECT_EQ(recorder.updates[0].productIdentifier, "noads");
    EXPECT_EQ(recorder.updates[1].productIdentifier, "vip");
    EXPECT_EQ(recorder.updates[0].state, TransactionState::Restored);
    // A restored transaction has an identifier of its own and points to the purchase through its
    // original identifier.
    EXPECT_NE(recorder.updates[0].originalTransactionIdentifier,
              recorder.updates[0].transactionIdentifier);
    // The recorder's counters are not reset between restores: one from the empty restore, one from
    // this.
    EXPECT_EQ(recorder.restoresFinished, 2);

    auto failing = open(R"({"_storeKitErrors": [{"name": "App Store Sync", "enabled": true}]})");
    failing->restoreCompletedTransactions();
    drain();
    EXPECT_EQ(recorder.restoresFailed, 1);
}

// A non-consumable bought again: the sheet says it is owned and free, the purchase is a
// purchase whose original is the first one, and a restore gives the product once.
TEST_F(SandboxTest, ANonConsumableBoughtAgainIsOwnedAndRestoredOnce) {
    // The sheet is manual so that its text can be read before "buy" is pressed.
    auto kit = open("{}", R"({"purchase-sheet": {"button": "manual"}})");
    kit->clear();
    std::vector<std::string> details;
    for (int i = 0; i < 3; ++i) {
        kit->addPayment(*kit->catalogue().find("noads"));
        drain();
        auto shown = shown_system_screens(app);
        ASSERT_EQ(shown.size(), 1u);
        details.push_back(shown[0]->detail());
        ASSERT_TRUE(shown[0]->press("buy"));
        drain();
    }
    auto has = [](const std::string &text, const char *part) {
        return text.find(part) != std::string::npos;
    };
    EXPECT_TRUE(has(details[0], "2.99")) << details[0];
    // details[0] is the first purchase, with its price; 1 and 2 are the repeats, which must show
    // no price at all.
    for (int i : {1, 2}) {
        EXPECT_TRUE(has(details[i], "already purchased") && has(details[i], "free")) << details[i];
        EXPECT_FALSE(has(details[i], "2.99")) << details[i];
    }
    std::vector<Transaction> bought;
    // The updates alternate between purchasing and purchased; keeping the purchased ones leaves
    // one per round.
    for (const Transaction &t : recorder.updates)
        if (t.state == TransactionState::Purchased)
            bought.push_back(t);
    ASSERT_EQ(bought.size(), 3u);
    const std::string first = bought[0].transactionIdentifier;
    EXPECT_EQ(bought[0].originalTransactionIdentifier, first);
    // The third purchase also names the first as its original, not the second, so originals don't
    // form a chain.
    for (int i : {1, 2}) {
        EXPECT_NE(bought[i].transactionIdentifier, first);
        EXPECT_EQ(bought[i].originalTransactionIdentifier, first);
    }

    kit->addPayment(*kit->catalogue().find("vip"));
    drain();
    // The sheets are manual in this store, so the subscription needs its own press. at(0) throws
    // if no sheet is up, where [0] would be undefined.
    shown_system_screens(app).at(0)->press("buy");
    drain();
    recorder.updates.clear();
    kit->restoreCompletedTransactions();
    drain();
    // Four purchases were made, three of noads and one of vip, yet the restore gives two
    // transactions.
    ASSERT_EQ(recorder.updates.size(), 2u) << "one per product owned";
    EXPECT_EQ(recorder.updates[0].productIdentifier, "noads");
    EXPECT_EQ(recorder.updates[0].state, TransactionState::Restored);
    EXPECT_EQ(recorder.updates[0].originalTransactionIdentifier, first);
    EXPECT_EQ(recorder.updates[1].productIdentifier, "vip");
}

// Five requests leave a count of three: those beyond the limit are not counted.
TEST_F(SandboxTest, TheReviewPromptShowsThreeTimesAYear) {
    auto kit = open("{}");
    for (int i = 0; i < 5; ++i) {
        kit->requestReview();
        drain();
    }
    EXPECT_EQ(kit->reviewsInLastYear(), 3);
    // A year later on the device's clock, the prompt may show again.
    std::string why;
    // 366 days of 86,400 seconds are more than a year even in a leap year, so the earlier prompts
    // fall out of the count. The device clock jumps, so the test doesn't wait.
    ASSERT_TRUE(clock.advance(366 * 86400.0, &why)) << why;
    EXPECT_EQ(kit->reviewsInLastYear(), 0);
    kit->requestReview();
    drain();
    EXPECT_EQ(kit->reviewsInLastYear(), 1);
    kit->clear();
    EXPECT_EQ(kit->reviewsInLastYear(), 0);
}

TEST_F(SandboxTest, PromoteAsksTheObserverThenBuys) {
    auto kit = open("{}");
    // The recorder agrees to every store payment, so the promotion goes on to buy. The answer is
    // built before the queue is drained, which is why it still says "purchasing".
    nlohmann::json promoted = kit->promote("noads");
    EXPECT_EQ(promoted["product"], "noads");
    EXPECT_EQ(promoted["observer_agreed"], true);
    EXPECT_EQ(promoted["transaction"]["state"], "purchasing");
    drain();
    EXPECT_EQ(recorder.states(), (std::vector<int>{0, 1}));
    EXPECT_THROW(kit->promote("gone"), control::ControlError);
}

TEST_F(SandboxTest, TheSubscriptionsStateAndTheFolderTellRenewsCancelledAndExpired) {
    auto kit = open(R"({"_disableDialogs": true})");
    // Shortens the subscription's period to 60 seconds of the device clock.
    kit->setRenewalEvery(60);
    kit->addPayment(*kit->catalogue().find("vip"));
    drain();
    const std::string original = recorder.updates.back().transactionIdentifier;
    // Asks the store again at each call, so the checks see the state after cancel() and expire(),
    // not a saved copy.
    auto state = [&] { return kit->listSubscriptions().at(0); };
    EXPECT_EQ(state()["state"], "renews");
    EXPECT_EQ(state()["original"], original);
    EXPECT_NEAR(state()["expires"].get<double>(), clock.now() + 60, 1.0);
    kit->cancel("vip");
    EXPECT_EQ(state()["state"], "cancelled");
    // The folder, read with the store open, says the same.
    nlohmann::json folder = read_store_folder(dir.path() / "store", clock.now());
    EXPECT_EQ(folder["subscriptions"], kit->listSubscriptions());
    EXPECT_EQ(folder["transactions"], kit->listTransactions());
    // A cancelled subscription still runs to the end of its period, so it can be expired; it then
    // changes from "cancelled" to "expired".
    kit->expire("vip");
    EXPECT_EQ(state()["state"], "expired");
    // Reading a folder that doesn't exist gives an empty list and must not create the folder.
    EXPECT_EQ(read_store_folder(dir.path() / "nothing-here", clock.now())["transactions"].size(),
              0u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nothing-here"));
}

TEST_F(SandboxTest, AnAskToBuyDecidedThroughDeviceControlTakesItsScreenDown) {
    // Disabling dialogs removes the purchase sheet but not the parent's question, so "ask-to-buy"
    // is the one screen to expect.
    auto kit = open(R"({"_askToBuyEnabled": true, "_disableDialogs": true})",
                    R"({"ask-to-buy": {"button": "manual"}, "test-screen": {"button": "manual"}})");
    kit->addPayment(*kit->catalogue().find("noads"));
    drain();
    auto shown = shown_system_screens(app);
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0]->kind(), "ask-to-buy");
    const std::string id = recorder.updates.back().transactionIdentifier;
    EXPECT_EQ(kit->approve(id)["state"], "purchased");
    drain();
    EXPECT_TRUE(shown_system_screens(app).empty()) << "the parent's question is answered";
    // Decided while another screen is up: the waiting question never comes.
    auto other = std::make_shared<SystemScreen>("test-screen", "Test",
                                                std::vector<ScreenButton>{{"ok", {}}}, "ok");
    ASSERT_TRUE(present_system_screen(app, other, answers));
    kit->addPayment(*kit->catalogue().find("coins"));
    drain();
    EXPECT_EQ(waiting_system_screens().size(), 1u);
    kit->decline(recorder.updates.back().transactionIdentifier);
    // Checked without draining: decline() itself takes the question out of the waiting list.
    EXPECT_TRUE(waiting_system_screens().empty());
    ASSERT_TRUE(other->press("ok"));
    // Ten rounds of 10 ms outlast the 50 ms after which a waiting screen looks again, so a
    // question left behind would have time to appear.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(10ms);
        main_queue().drain();
    }
    EXPECT_TRUE(shown_system_screens(app).empty());
}

TEST_F(SandboxTest, ASubscriptionRenewsEachPeriodOfTheDeviceClockUntilCancelledOrExpired) {
    auto kit = open(R"({"_disableDialogs": true})");
    kit->setRenewalEvery(60);
    kit->addPayment(*kit->catalogue().find("vip"));
    drain();
    ASSERT_EQ(recorder.states(), (std::vector<int>{0, 1}));
    // A copy, because later updates make the vector grow and would invalidate a reference into it.
    const Transaction first = recorder.updates.back();
    std::string why;
    // Two and a half periods later: two renewals, dated at their periods' starts.
    ASSERT_TRUE(clock.advance(150, &why)) << why;
    drain();
    ASSERT_EQ(recorder.states(), (std::vector<int>{0, 1, 1, 1}));
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(recorder.updates[i].originalTransactionIdentifier, first.transactionIdentifier);
        EXPECT_NE(recorder.updates[i].transactionIdentifier, first.transactionIdentifier);
        // The purchase is at index 1, so index 2 is due 60 seconds after it and index 3 after 120;
        // the 30 seconds left of the 150 bring nothing.
        EXPECT_NEAR(recorder.updates[i].date, first.date + 60.0 * (i - 1), 0.01);
    }
    // Renew now: one more at once, and the next period counts from now.
    kit->renew("vip");
    drain();
    EXPECT_EQ(recorder.updates.size(), 5u);
    // The forced renewal restarted the 60-second period, so after 59 seconds the next one is still
    // not due.
    ASSERT_TRUE(clock.advance(59, &why));
    drain();
    EXPECT_EQ(recorder.updates.size(), 5u);
    // Cancelled: the period that runs ends, nothing renews after it.
    kit->cancel("vip");
    ASSERT_TRUE(clock.advance(3600, &why));
    drain();
    EXPECT_EQ(recorder.updates.size(), 5u);
    // The cancelled period has run out by now, so there is nothing left to renew or cancel.
    EXPECT_THROW(kit->renew("vip"), control::ControlError);
    EXPECT_THROW(kit->cancel("vip"), control::ControlError);

    // Bought again, then expired: no renewals.
    kit->addPayment(*kit->catalogue().find("vip"));
    drain();
    // Five updates so far, plus purchasing and purchased for the new payment.
    EXPECT_EQ(recorder.updates.size(), 7u);
    kit->expire("vip");
    ASSERT_TRUE(clock.advance(600, &why));
    drain();
    EXPECT_EQ(recorder.updates.size(), 7u);
    EXPECT_THROW(kit->expire("vip"), control::ControlError);
    // A restore still gives the expired subscription's purchases, as the store does.
    kit->restoreCompletedTransactions();
    drain();
    // 3 is the platform's number for a restored transaction.
    EXPECT_EQ(recorder.states().back(), 3);

    // Not a subscription, not in the catalogue, not bought: refused.
    for (const char *product : {"noads", "coins", "gone"}) {
        EXPECT_THROW(kit->renew(product), control::ControlError) << product;
        EXPECT_THROW(kit->expire(product), control::ControlError) << product;
        EXPECT_THROW(kit->cancel(product), control::ControlError) << product;
    }
}

TEST_F(SandboxTest, RenewalsDueWhileNoGameRanAreInTheQueueAtTheNextStartOnceEach) {
    {
        auto kit = open(R"({"_disableDialogs": true})");
        kit->setRenewalEvery(60);
        kit->addPayment(*kit->catalogue().find("vip"));
        drain();
        // The first purchase is finished here so that only the renewals can be waiting at the next
        // start.
        for (const Transaction &t : kit->transactions())
            kit->finishTransaction(t);
    }
    std::string why;
    // 185 seconds hold three full periods, ending at 60, 120 and 180, and no store is open while
    // they pass.
    ASSERT_TRUE(clock.advance(185, &why));
    drain();
    recorder.updates.clear();
    // The next start: the profile's setting is there before the game's observer comes.
    auto kit = SandboxStoreKit::open(dir.path() / "store",
                                     parse_storekit(R"({"subscriptionGroups": [{"subscriptions":
                                         [{"productID": "vip", "displayPrice": "1"}]}]})",
                                                    nullptr),
                                     true, app, answers, main_queue(), clock, nullptr);
    ASSERT_TRUE(kit);
    kit->setRenewalEvery(60);
    kit->addTransactionObserver(recorder);
    // Read and finished before the queue is drained, so any delivery still pending would show up
    // as an update after the drain below.
    std::vector<Transaction> waiting = kit->transactions();
    ASSERT_EQ(waiting.size(), 3u);
    for (const Transaction &t : waiting) {
        EXPECT_EQ(t.productIdentifier, "vip");
        EXPECT_EQ(t.state, TransactionState::Purchased);
        kit->finishTransaction(t);
    }
    drain();
    EXPECT_TRUE(recorder.updates.empty()); // not delivered a second time
    EXPECT_TRUE(kit->transactions().empty());
}

} // namespace
} // namespace trel::platform::store

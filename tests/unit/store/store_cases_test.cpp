// The store-testing session's controls on a running sandbox store: settings and simulated
// errors changed while the game runs, and the App Store's hard cases (a refund, a delete, an
// interrupted purchase, a renewal that fails to bill) with what the observer sees of each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/control/verbs.hpp"
#include "platform/store/store_state.hpp"
#include "sandbox_fixture.hpp"

namespace trel::platform::store {
namespace {

using control::ControlError;

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The message a ControlError carries ("" when none is thrown).
template <typename F> std::string refusal(F &&f) {
    try {
        f();
    } catch (const ControlError &e) {
        return e.what();
    }
    return "";
}

std::vector<Transaction> of_state(const std::vector<Transaction> &list, TransactionState state) {
    std::vector<Transaction> out;
    for (const Transaction &t : list)
        if (t.state == state)
            out.push_back(t);
    return out;
}

// Each setting changed on a running store takes effect at the next payment.
TEST_F(SandboxTest, ASettingChangedWhileTheGameRunsActsOnTheNextPayment) {
    struct Case {
        const char *name, *value;
        std::vector<int> states;
        const char *error; // the failed transaction's message, or ""
        const char *shown; // the screen that waits, or ""
    } cases[] = {
        {"askToBuyEnabled", "true", {0, 4}, "", "ask-to-buy"},
        {"failTransactionsEnabled", "true", {0, 2}, "Transaction failed (configured)", ""},
        {"interruptedPurchasesEnabled", "true", {0, 2}, "Purchase interrupted", ""},
        {"disableDialogs", "true", {0, 1}, "", ""},
    };
    for (const Case &c : cases) {
        // The sheet waits for a tap unless dialogs are off: its absence shows in `shown`.
        auto kit = open("{}", R"({"purchase-sheet": {"button": "buy"},
                                  "ask-to-buy": {"button": "manual"}})");
        kit->clear();
        recorder.updates.clear();
        nlohmann::json settings = kit->setSetting(c.name, c.value);
        EXPECT_EQ(settings["set_at_run_time"], nlohmann::json::array({c.name})) << c.name;
        kit->addPayment(*kit->catalogue().find("coins"));
        drain();
        EXPECT_EQ(recorder.states(), c.states) << c.name;
        if (*c.error) {
            ASSERT_TRUE(recorder.updates.back().error) << c.name;
            EXPECT_TRUE(has(recorder.updates.back().error->message, c.error))
                << recorder.updates.back().error->message;
        }
        auto shown = shown_system_screens(app);
        EXPECT_EQ(shown.empty() ? "" : shown[0]->kind(), c.shown) << c.name;
        for (auto &screen : shown)
            screen->press("later");
        drain();
        // Off again: the next payment goes through.
        kit->setSetting(c.name, "false");
        recorder.updates.clear();
        kit->addPayment(*kit->catalogue().find("coins"));
        drain();
        EXPECT_EQ(recorder.states(), (std::vector<int>{0, 1})) << c.name << " off";
        kit->removeTransactionObserver(recorder);
    }
}

// An unknown name, a value that is not one, a storefront or locale nobody has: one line each,
// and the settings stay as they were.
TEST_F(SandboxTest, ABadSettingIsRefusedAndChangesNothing) {
    auto kit = open(R"({"_storefront": "FRA", "_locale": "fr_FR"})");
    const nlohmann::json before = settings_json(kit->catalogue().settings);
    struct Case {
        const char *name, *value, *refusal;
    } cases[] = {
        {"askToBuy", "true", "unknown setting \"askToBuy\"; the settings: askToBuyEnabled, "},
        {"askToBuyEnabled", "yes", "askToBuyEnabled takes true or false, not \"yes\""},
        {"disableDialogs", "", "disableDialogs takes true or false, not \"\""},
        {"storefront", "XX", "storefront takes a three-letter country code"},
        {"storefront", "ZZZ", "storefront takes a three-letter country code"},
        {"locale", "zz_QQ", "locale takes a locale identifier"},
        {"locale", "en US", "locale takes a locale identifier"},
    };
    for (const Case &c : cases) {
        std::string why = refusal([&] { kit->setSetting(c.name, c.value); });
        EXPECT_TRUE(has(why, c.refusal)) << c.name << " " << c.value << ": " << why;
        EXPECT_EQ(why.find('\n'), std::string::npos);
    }
    EXPECT_EQ(settings_json(kit->catalogue().settings), before);
    EXPECT_TRUE(kit->setAtRunTime().empty());
    EXPECT_EQ(kit->catalogue().find("coins")->priceLocale, "fr_FR@currency=EUR");
}

// The storefront and locale changed at run time: the next products request gives the prices
// in the new currency and the titles of the new locale; what the game holds stays.
TEST_F(SandboxTest, TheStorefrontChangedAtRunTimeRepricesTheNextProductsRequest) {
    const std::string products = R"({"products": [{"productID": "gems", "type": "Consumable",
        "displayPrice": "4.99", "localizations": [
            {"locale": "en_US", "displayName": "Gems", "description": "shiny"},
            {"locale": "de_DE", "displayName": "Edelsteine", "description": "glänzend"}]}],
        "settings": )";
    auto kit = open(R"({"_storefront": "USA", "_locale": "en_US"})", "{}", products);
    kit->startProductsRequest({"gems"}, recorder);
    drain();
    kit->setSetting("storefront", "DEU");
    kit->startProductsRequest({"gems"}, recorder);
    drain();
    kit->setSetting("locale", "de_DE");
    kit->startProductsRequest({"gems"}, recorder);
    drain();
    ASSERT_EQ(recorder.responses.size(), 3u);
    const Product &usd = recorder.responses[0].products.at(0);
    const Product &eur = recorder.responses[1].products.at(0);
    const Product &german = recorder.responses[2].products.at(0);
    EXPECT_EQ(usd.priceLocale, "en_US@currency=USD");
    EXPECT_EQ(eur.priceLocale, "en_US@currency=EUR");
    EXPECT_EQ(eur.localizedTitle, "Gems");
    EXPECT_EQ(german.priceLocale, "de_DE@currency=EUR");
    EXPECT_EQ(german.localizedTitle, "Edelsteine");
    EXPECT_EQ(german.price, "4.99");
    EXPECT_EQ(kit->setAtRunTime(), (std::vector<std::string>{"storefront", "locale"}));
    EXPECT_EQ(settings_json(kit->catalogue().settings)["storefront"], "DEU");
}

// A simulated error ends the operation's next request with it; "off" takes it away, also one
// the configuration file set.
TEST_F(SandboxTest, ASimulatedErrorEndsTheOperationsNextRequest) {
    auto kit = open(R"({"_disableDialogs": true,
        "_storeKitErrors": [{"name": "App Store Sync", "enabled": true}]})");
    kit->clear();
    kit->setSimulatedError("loadProducts", "networkError");
    kit->startProductsRequest({"coins"}, recorder);
    kit->setSimulatedError("purchase", "paymentNotAllowed");
    kit->addPayment(*kit->catalogue().find("coins"));
    drain();
    ASSERT_EQ(recorder.requestErrors.size(), 1u);
    EXPECT_EQ(recorder.requestErrors[0].domain, "NSURLErrorDomain");
    EXPECT_EQ(recorder.requestErrors[0].code, -1009);
    ASSERT_EQ(recorder.states(), (std::vector<int>{0, 2}));
    EXPECT_EQ(recorder.updates.back().error->code, kErrorPaymentNotAllowed);
    // A payment's network error is the store's own, as offline.
    kit->setSimulatedError("purchase", "networkError");
    kit->addPayment(*kit->catalogue().find("coins"));
    drain();
    EXPECT_EQ(recorder.updates.back().error->domain, "SKErrorDomain");
    EXPECT_EQ(recorder.updates.back().error->message, "Cannot connect to iTunes Store");

    kit->setSimulatedError("appStoreSync", "clientInvalid");
    kit->restoreCompletedTransactions();
    drain();
    ASSERT_EQ(recorder.restoreErrors.size(), 1u);
    EXPECT_EQ(recorder.restoreErrors[0].code, 1);
    for (const char *api : {"loadProducts", "purchase", "appStoreSync"})
        kit->setSimulatedError(api, "off");
    kit->startProductsRequest({"coins"}, recorder);
    kit->addPayment(*kit->catalogue().find("coins"));
    kit->restoreCompletedTransactions();
    drain();
    EXPECT_EQ(recorder.ends.back(), "finish");
    EXPECT_EQ(recorder.updates.back().state, TransactionState::Purchased);
    EXPECT_EQ(recorder.restoresFinished, 1) << "the file's App Store Sync error is off too";

    const nlohmann::json before = settings_json(kit->catalogue().settings);
    EXPECT_TRUE(has(refusal([&] { kit->setSimulatedError("restore", "unknown"); }),
                    "unknown API \"restore\"; the APIs: loadProducts, purchase, appStoreSync"));
    EXPECT_TRUE(has(refusal([&] { kit->setSimulatedError("purchase", "oops"); }),
                    "unknown error \"oops\" for purchase"));
    EXPECT_EQ(settings_json(kit->catalogue().settings), before);
}

// A refund: the restore no longer gives it, a second refund is refused, a refunded
// non-consumable bought again is a new purchase.
TEST_F(SandboxTest, ARefundedPurchaseIsNoLongerRestored) {
    auto kit = open(R"({"_disableDialogs": true})");
    for (const char *id : {"noads", "coins"}) {
        kit->addPayment(*kit->catalogue().find(id));
        drain();
    }
    std::vector<Transaction> bought = of_state(recorder.updates, TransactionState::Purchased);
    ASSERT_EQ(bought.size(), 2u);
    const std::string noads = bought[0].transactionIdentifier;
    nlohmann::json refunded = kit->refund(noads);
    EXPECT_EQ(refunded["id"], noads);
    EXPECT_NEAR(refunded["refunded"].get<double>(), clock.now(), 1.0);
    EXPECT_EQ(refunded["state"], "purchased") << "the platform's state stays";
    EXPECT_TRUE(has(refusal([&] { kit->refund(noads); }), "is refunded already"));
    EXPECT_EQ(kit->refund(bought[1].transactionIdentifier)["product"], "coins");
    EXPECT_TRUE(has(refusal([&] { kit->refund("nope"); }), "no transaction nope"));

    recorder.updates.clear();
    kit->restoreCompletedTransactions();
    drain();
    EXPECT_TRUE(recorder.updates.empty());
    EXPECT_EQ(recorder.restoresFinished, 1);

    // Bought again: not "already purchased", its own original.
    kit->addPayment(*kit->catalogue().find("noads"));
    drain();
    const Transaction again = recorder.updates.back();
    EXPECT_EQ(again.originalTransactionIdentifier, again.transactionIdentifier);
    recorder.updates.clear();
    kit->restoreCompletedTransactions();
    drain();
    ASSERT_EQ(recorder.updates.size(), 1u);
    EXPECT_EQ(recorder.updates[0].originalTransactionIdentifier, again.transactionIdentifier);
    // A restored copy and a failed one are not refunded.
    EXPECT_TRUE(has(refusal([&] { kit->refund(recorder.updates[0].transactionIdentifier); }),
                    "refund that purchase"));
}

TEST_F(SandboxTest, ARefundedSubscriptionEndsNowAndRenewsNoMore) {
    auto kit = open(R"({"_disableDialogs": true})");
    kit->setRenewalEvery(60);
    kit->addPayment(*kit->catalogue().find("vip"));
    drain();
    std::string why;
    ASSERT_TRUE(clock.advance(61, &why));
    drain();
    std::vector<Transaction> bought = of_state(recorder.updates, TransactionState::Purchased);
    ASSERT_EQ(bought.size(), 2u) << "the purchase and one renewal";
    kit->refund(bought[1].transactionIdentifier);
    nlohmann::json sub = kit->listSubscriptions().at(0);
    EXPECT_EQ(sub["state"], "refunded");
    EXPECT_EQ(sub["renews"], false);
    ASSERT_TRUE(clock.advance(600, &why));
    drain();
    EXPECT_EQ(of_state(recorder.updates, TransactionState::Purchased).size(), 2u);
    recorder.updates.clear();
    kit->restoreCompletedTransactions();
    drain();
    ASSERT_EQ(recorder.updates.size(), 1u) << "the refunded renewal is not restored";
    EXPECT_EQ(recorder.updates[0].originalTransactionIdentifier, bought[0].transactionIdentifier);
}

// A delete forgets the transaction and its children: a subscription's renewals and the
// subscription with its original; a deferred one's question is withdrawn.
TEST_F(SandboxTest, ADeleteForgetsATransactionWithThoseItIsTheOriginalOf) {
    auto kit = open(R"({"_disableDialogs": true})", R"({"ask-to-buy": {"button": "manual"}})");
    kit->setRenewalEvery(60);
    kit->addPayment(*kit->catalogue().find("vip"));
    drain();
    std::string why;
    ASSERT_TRUE(clock.advance(130, &why));
    drain();
    const std::string original = recorder.updates.at(1).transactionIdentifier;
    ASSERT_EQ(kit->listTransactions().size(), 3u);
    nlohmann::json deleted = kit->remove(original);
    EXPECT_EQ(deleted["deleted"].size(), 3u);
    EXPECT_TRUE(kit->listTransactions().empty());
    EXPECT_TRUE(kit->listSubscriptions().empty());
    ASSERT_TRUE(clock.advance(600, &why));
    drain();
    EXPECT_EQ(recorder.updates.size(), 4u) << "no renewal of a deleted subscription";
    EXPECT_TRUE(has(refusal([&] { kit->remove(original); }), "no transaction " + original));

    kit->setSetting("askToBuyEnabled", "true");
    kit->addPayment(*kit->catalogue().find("noads"));
    drain();
    ASSERT_EQ(shown_system_screens(app).size(), 1u);
    kit->remove(recorder.updates.back().transactionIdentifier);
    drain();
    EXPECT_TRUE(shown_system_screens(app).empty()) << "nobody is asked about what is gone";
    EXPECT_TRUE(kit->transactions().empty());
}

// A purchase whose sheet is up when it is deleted: the answer finds nothing to change.
TEST_F(SandboxTest, ATransactionDeletedUnderItsSheetIsNotAnswered) {
    auto kit = open("{}", R"({"purchase-sheet": {"button": "manual"}})");
    kit->addPayment(*kit->catalogue().find("coins"));
    drain();
    ASSERT_EQ(shown_system_screens(app).size(), 1u);
    kit->remove(recorder.updates.back().transactionIdentifier);
    ASSERT_TRUE(shown_system_screens(app).at(0)->press("buy"));
    drain();
    EXPECT_EQ(recorder.states(), std::vector<int>{0});
    EXPECT_TRUE(kit->listTransactions().empty());
}

// An interrupted purchase fails as the observer sees it; resolved, a new transaction
// purchases the product, once.
TEST_F(SandboxTest, AnInterruptedPurchaseFailsThenResolvesAsANewPurchase) {
    auto kit = open(R"({"_disableDialogs": true, "_billingIssuesEnabled": true})");
    kit->addPayment(*kit->catalogue().find("noads"));
    drain();
    ASSERT_EQ(recorder.states(), (std::vector<int>{0, 2}));
    const Transaction failed = recorder.updates.back();
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, kErrorUnknown);
    EXPECT_EQ(kit->listTransactions().at(0)["issue"], "interrupted");
    kit->finishTransaction(failed); // the game finishes a failed one at once

    nlohmann::json resolved = kit->resolve(failed.transactionIdentifier);
    drain();
    EXPECT_EQ(resolved["resolves"], failed.transactionIdentifier);
    EXPECT_EQ(resolved["state"], "purchased");
    ASSERT_EQ(recorder.states(), (std::vector<int>{0, 2, 1}));
    const Transaction bought = recorder.updates.back();
    EXPECT_NE(bought.transactionIdentifier, failed.transactionIdentifier);
    EXPECT_EQ(bought.productIdentifier, "noads");
    EXPECT_EQ(kit->listTransactions().at(0)["issue"], "resolved");
    EXPECT_TRUE(has(refusal([&] { kit->resolve(failed.transactionIdentifier); }),
                    "has no issue to resolve"));

    // By product: the newest interrupted purchase of it.
    kit->addPayment(*kit->catalogue().find("coins"));
    kit->addPayment(*kit->catalogue().find("coins"));
    drain();
    const std::string newest = recorder.updates.back().transactionIdentifier;
    EXPECT_EQ(kit->resolve("coins")["resolves"], newest);
    EXPECT_TRUE(has(refusal([&] { kit->resolve("noads"); }),
                    "noads has no interrupted purchase to resolve"));
    EXPECT_TRUE(has(refusal([&] { kit->resolve("gone"); }), "no transaction or product gone"));
}

// With billing retry on, a renewal fails to bill: no transaction comes and the subscription
// is in billing retry, in force through a grace period when it has one; resolved, the renewal
// arrives.
TEST_F(SandboxTest, ARenewalThatFailsToBillWaitsInBillingRetryUntilResolved) {
    struct Case {
        bool grace;
        double resolveAfter; // seconds after the period's end
        const char *stateThen;
        bool renewalAtPeriodEnd; // the renewal dated at the failed period's end, else at now
    } cases[] = {
        {true, 30, "grace-period", true},
        {true, 90, "billing-retry", false},
        {false, 30, "billing-retry", false},
    };
    for (const Case &c : cases) {
        recorder.updates.clear();
        auto kit = open(std::string(R"({"_disableDialogs": true, "_renewalBillingIssuesEnabled":
            true, "_billingGracePeriodEnabled": )") +
                        (c.grace ? "true" : "false") + "}");
        kit->clear();
        kit->setRenewalEvery(60);
        kit->addPayment(*kit->catalogue().find("vip"));
        drain();
        const double periodEnd = kit->listSubscriptions().at(0)["expires"].get<double>();
        EXPECT_TRUE(has(refusal([&] { kit->resolve("vip"); }), "vip is not in billing retry"));
        std::string why;
        ASSERT_TRUE(clock.set(periodEnd + c.resolveAfter, false, &why)) << why;
        drain();
        EXPECT_EQ(recorder.states(), (std::vector<int>{0, 1})) << "no renewal transaction";
        nlohmann::json sub = kit->listSubscriptions().at(0);
        EXPECT_EQ(sub["state"], c.stateThen);
        EXPECT_NEAR(sub["retry_until"].get<double>(), periodEnd + 120, 0.01);
        if (c.grace) {
            EXPECT_NEAR(sub["grace_until"].get<double>(), periodEnd + 60, 0.01);
        }
        EXPECT_TRUE(has(refusal([&] { kit->renew("vip"); }), "is in billing retry"));

        nlohmann::json resolved = kit->resolve("vip");
        drain();
        EXPECT_EQ(resolved["state"], "renews");
        ASSERT_EQ(recorder.states(), (std::vector<int>{0, 1, 1}));
        const Transaction renewal = recorder.updates.back();
        EXPECT_NEAR(renewal.date, c.renewalAtPeriodEnd ? periodEnd : clock.now(), 0.01);
        EXPECT_NEAR(resolved["expires"].get<double>(), renewal.date + 60, 0.01);
        EXPECT_TRUE(has(refusal([&] { kit->resolve("vip"); }), "not in billing retry"));
        kit->removeTransactionObserver(recorder);
    }
}

// Unresolved, the billing retry runs out and the subscription expires; resolving is refused.
TEST_F(SandboxTest, ABillingRetryThatRunsOutExpiresTheSubscription) {
    auto kit = open(R"({"_disableDialogs": true})");
    kit->setRenewalEvery(60);
    kit->addPayment(*kit->catalogue().find("vip"));
    drain();
    kit->setSetting("shouldEnterBillingRetryOnRenewal", "true");
    const std::string first = recorder.updates.back().transactionIdentifier;
    std::string why;
    ASSERT_TRUE(clock.advance(61, &why));
    drain();
    EXPECT_EQ(kit->listSubscriptions().at(0)["state"], "billing-retry");
    // A transaction of the subscription names it too.
    kit->setSetting("shouldEnterBillingRetryOnRenewal", "false");
    ASSERT_TRUE(clock.advance(120, &why));
    drain();
    EXPECT_EQ(kit->listSubscriptions().at(0)["state"], "expired");
    EXPECT_EQ(recorder.states(), (std::vector<int>{0, 1})) << "nothing renewed";
    EXPECT_TRUE(has(refusal([&] { kit->resolve(first); }), "has no issue to resolve"));
    EXPECT_TRUE(has(refusal([&] { kit->resolve("vip"); }), "vip is not in billing retry"));
}

TEST_F(SandboxTest, ABillingRetryIsResolvedByATransactionOfItsSubscription) {
    auto kit = open(R"({"_disableDialogs": true, "_renewalBillingIssuesEnabled": true})");
    kit->setRenewalEvery(60);
    kit->addPayment(*kit->catalogue().find("vip"));
    drain();
    const std::string first = recorder.updates.back().transactionIdentifier;
    std::string why;
    ASSERT_TRUE(clock.advance(61, &why));
    drain();
    EXPECT_EQ(kit->resolve(first)["state"], "renews");
    drain();
    EXPECT_EQ(recorder.states(), (std::vector<int>{0, 1, 1}));
}

// approve and decline by product: the newest deferred transaction of it.
TEST_F(SandboxTest, ApproveByProductTakesItsNewestDeferredTransaction) {
    auto kit = open(R"({"_disableDialogs": true, "_askToBuyEnabled": true})",
                    R"({"ask-to-buy": {"button": "later"}})");
    for (int i = 0; i < 2; ++i) {
        kit->addPayment(*kit->catalogue().find("coins"));
        drain();
    }
    std::vector<Transaction> deferred = of_state(recorder.updates, TransactionState::Deferred);
    ASSERT_EQ(deferred.size(), 2u);
    EXPECT_EQ(kit->approve("coins")["id"], deferred[1].transactionIdentifier);
    EXPECT_EQ(kit->decline("coins")["id"], deferred[0].transactionIdentifier);
    EXPECT_EQ(refusal([&] { kit->approve("coins"); }), "no deferred transaction of coins");
    EXPECT_EQ(refusal([&] { kit->approve("gone"); }), "no deferred transaction gone");
}

// The purchase sheet says what the store's does: the name, the price as the game formats it,
// a subscription's period, and the environment.
TEST_F(SandboxTest, ThePurchaseSheetShowsNamePricePeriodAndEnvironment) {
    const std::string products = R"({"products": [{"productID": "com.example.pro",
        "type": "NonConsumable", "displayPrice": "4.99",
        "localizations": [{"locale": "de_DE", "displayName": "Profi"}]}],
        "subscriptionGroups": [{"subscriptions": [{"productID": "com.example.pro.monthly",
        "displayPrice": "4.99", "recurringSubscriptionPeriod": "P1M",
        "localizations": [{"locale": "de_DE", "displayName": "Profi monatlich"}]}]}],
        "settings": )";
    auto kit = open(R"({"_storefront": "DEU", "_locale": "de_DE"})",
                    R"({"purchase-sheet": {"button": "manual"}})", products);
    std::vector<std::pair<std::string, std::string>> sheets;
    for (const char *id : {"com.example.pro", "com.example.pro.monthly", "com.example.pro"}) {
        kit->addPayment(*kit->catalogue().find(id));
        drain();
        auto shown = shown_system_screens(app);
        ASSERT_EQ(shown.size(), 1u);
        sheets.emplace_back(shown[0]->title(), shown[0]->detail());
        shown[0]->press("buy");
        drain();
    }
    EXPECT_EQ(sheets[0].first, "Confirm Your In-App Purchase");
    EXPECT_EQ(sheets[0].second,
              "Do you want to buy one Profi for 4,99\u00a0€? [Environment: Sandbox]");
    EXPECT_EQ(sheets[1].first, "Confirm Subscription");
    EXPECT_EQ(sheets[1].second, "Do you want to subscribe to Profi monatlich for 1 month for "
                                "4,99\u00a0€? This subscription will automatically renew until "
                                "cancelled. [Environment: Sandbox]");
    EXPECT_EQ(sheets[2].second, "You've already purchased Profi. Would you like to get it again "
                                "for free? [Environment: Sandbox]");
}

} // namespace
} // namespace trel::platform::store

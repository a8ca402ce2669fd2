// The sandbox's App Store: the catalogue of a StoreKit configuration file, and a payment queue
// whose transactions the device keeps in SQLite (<device>/store/transactions.sqlite), so that
// a transaction not finished when the process ends is in the queue at the next start.
//
// A payment shows the purchase sheet (buy / cancel); with ask-to-buy on it becomes deferred
// and shows the ask-to-buy screen (approve / decline / later); device control decides the
// rest. The rating prompt shows at most three times in 365 days. Callbacks go through the
// main queue.
//
// Device control plays the store-testing session too: it changes the configuration's settings
// while the game runs, simulates an operation's error, and brings the App Store's hard cases
// (a refund, an interrupted purchase, a renewal that fails to bill, a transaction deleted). A
// device that names a store account shares its purchase history with the other devices of the
// account: their restores give what it bought.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/store/store_kit.hpp"
#include "platform/store/storekit_file.hpp"

namespace trel::platform {
class Application;
class MainQueue;
class ScreenAnswers;
class SystemScreen;
class DeviceClock;
namespace sqlite {
class Database;
}
} // namespace trel::platform

namespace trel::platform::store {

struct SubscriptionRow;
struct TransactionRow;
class StoreAccount;

// The end of a subscription period of `period` (ISO 8601: "P3D", "P1W", "P1M", "P1Y") that
// starts at `start` (Unix seconds), in calendar months and years; nothing for a period that
// does not parse.
std::optional<double> period_end(double start, const std::string &period);

class SandboxStoreKit final : public StoreKit {
  public:
    // Null, with the reason, when the store folder cannot be used.
    static std::unique_ptr<SandboxStoreKit> open(const std::filesystem::path &folder,
                                                 StoreKitCatalogue catalogue, bool canMakePayments,
                                                 Application &app, const ScreenAnswers &answers,
                                                 MainQueue &queue, DeviceClock &clock,
                                                 std::string *why);
    ~SandboxStoreKit() override;

    bool canMakePayments() override { return canMakePayments_; }
    std::string queueDescription() override { return "<SKPaymentQueue: default>"; }
    void addTransactionObserver(PaymentTransactionObserver &observer) override;
    void removeTransactionObserver(PaymentTransactionObserver &observer) override;
    std::vector<Transaction> transactions() override;
    void startProductsRequest(const std::set<std::string> &identifiers,
                              ProductsRequestDelegate &delegate) override;
    void addPayment(const Product &product) override;
    void finishTransaction(const Transaction &transaction) override;
    void restoreCompletedTransactions() override;
    void requestReview() override;

    // Device control's work. Throw control::ControlError for a bad request.
    // approve and decline answer the transaction as listTransactions shows it, in its new
    // state; promote what the observer said and the payment it added, if any.
    nlohmann::json listTransactions();
    // The auto-renewable subscriptions of the device: product, original transaction, the end
    // of the running period and whether it renews (see subscriptions_json).
    nlohmann::json listSubscriptions();
    // A deferred transaction by its identifier, or the newest deferred one of a product.
    nlohmann::json approve(const std::string &transactionOrProduct);
    nlohmann::json decline(const std::string &transactionOrProduct);
    // A purchase started from the App Store's product page.
    nlohmann::json promote(const std::string &productId);
    // Forgets every transaction, subscription and review date of the device.
    void clear();
    // Auto-renewable subscriptions: renew now (a new period from now), expire now (no further
    // renewals), cancel (renews no more; the period that runs ends as it would).
    void renew(const std::string &productId);
    void expire(const std::string &productId);
    void cancel(const std::string &productId);
    // Every period lasts this many seconds instead of its calendar length (null: calendar).
    void setRenewalEvery(std::optional<double> seconds) { renewalEvery_ = seconds; }

    // A setting of the configuration changed while the game runs, by the name a store-testing
    // session gives it (askToBuyEnabled, storefront, ...: kSettingNames), for the next payment,
    // products request, restore or renewal; it lasts for this run. Answers the settings in
    // force, as store state shows them.
    nlohmann::json setSetting(const std::string &name, const std::string &value);
    // The error that one operation (loadProducts, purchase or appStoreSync) ends with from now
    // on, by its code's name (kSimulatedErrorNames), or "off" for none.
    nlohmann::json setSimulatedError(const std::string &api, const std::string &code);
    // The names set at run time, in the order they were first set.
    const std::vector<std::string> &setAtRunTime() const { return setAtRunTime_; }

    // The App Store's hard cases. Each answers the transaction (or subscription) as store state
    // shows it once done.
    // A purchase refunded outside the game: a restore no longer gives it, a subscription of it
    // ends now.
    nlohmann::json refund(const std::string &transactionId);
    // The transaction forgotten, with those whose original it is (a subscription's renewals,
    // the restores of a purchase), as the test session's delete does.
    nlohmann::json remove(const std::string &transactionId);
    // An interrupted purchase completed (by its transaction, or the newest of a product), or
    // the billing of a subscription in billing retry recovered (by its product or one of its
    // transactions): the purchase or the renewal arrives.
    nlohmann::json resolve(const std::string &transactionOrProduct);

    // The store account whose purchase history this device shares (null: none).
    void setAccount(std::unique_ptr<StoreAccount> account);

    const StoreKitCatalogue &catalogue() const { return catalogue_; }
    // Review prompts shown in the last 365 days (at most kReviewsPerYear).
    int reviewsInLastYear();

  private:
    SandboxStoreKit(std::unique_ptr<sqlite::Database> db, StoreKitCatalogue catalogue,
                    bool canMakePayments, Application &app, const ScreenAnswers &answers,
                    MainQueue &queue, DeviceClock &clock);
    Transaction create(const Product &product, TransactionState state, const std::string &original,
                       std::optional<double> date = std::nullopt);
    // addPayment's work: the new transaction, purchasing.
    Transaction pay(const Product &product);
    // The subscription that a purchased transaction of an auto-renewable product starts.
    void subscribe(const Transaction &transaction);
    double periodEnd(const Product &product, double start);
    // Renewals whose time has come, one transaction each, oldest first; delivered when
    // `deliverNow`, else left for the next look at the queue. Then arms the next one.
    void renewDue(bool deliverNow);
    void armRenewal();
    // Keeps the end of the running period of `productId`'s subscription.
    void setExpires(const std::string &productId, double expires);
    // The subscription of an auto-renewable product of the catalogue that the device bought;
    // throws control::ControlError otherwise.
    SubscriptionRow boughtSubscription(const std::string &productId);
    const Product &autoRenewable(const std::string &productId);
    void setState(Transaction &transaction, TransactionState state,
                  std::optional<StoreError> error = std::nullopt);
    std::optional<Transaction> find(const std::string &transactionId);
    nlohmann::json describe(const std::string &transactionId);
    // The deferred transaction that device control decides; throws control::ControlError.
    Transaction deferred(const std::string &transactionOrProduct);
    // A purchased transaction of a product the account keeps goes into its history.
    void share(const Transaction &transaction, ProductKind kind);
    // What a restore gives: the purchased transactions of the device and of its account, not
    // refunded, oldest first, without consumables.
    std::vector<TransactionRow> restorable();
    void markIssue(const std::string &transactionId, int issue);
    // Billing retry: the renewal of `sub` failed to bill at the end of its period.
    void enterBillingRetry(const SubscriptionRow &sub, const Product &product);
    void recoverBilling(const SubscriptionRow &sub, const Product &product);
    // The purchase that completes it.
    Transaction resolveInterrupted(const TransactionRow &row);
    // Subscriptions whose billing retry ran out by now expire.
    void endRetries();
    double gracePeriod(const Product &product) const;
    double retryPeriod(const Product &product) const;
    // Takes the transaction's ask-to-buy screen down, or keeps it from being shown.
    void withdrawAskToBuy(const std::string &transactionId);
    // The first purchase of a non-consumable the device owns; empty when it owns none.
    std::string ownedPurchase(const Product &product);
    void deliver(std::vector<Transaction> transactions);
    void sheetAnswered(Transaction transaction, bool buy);
    void askToBuy(Transaction transaction);

    std::unique_ptr<sqlite::Database> db_;
    StoreKitCatalogue catalogue_;
    bool canMakePayments_;
    Application &app_;
    const ScreenAnswers &answers_;
    MainQueue &queue_;
    DeviceClock &clock_;
    std::optional<double> renewalEvery_;
    std::uint64_t renewalTimer_ = 0;
    std::vector<std::string> setAtRunTime_;
    std::unique_ptr<StoreAccount> account_;
    bool caughtUp_ = false;
    std::shared_ptr<std::vector<PaymentTransactionObserver *>> observers_;
    std::shared_ptr<bool> alive_;
    // The ask-to-buy screen of each deferred transaction: a decision made elsewhere (device
    // control) takes it down.
    std::map<std::string, std::weak_ptr<SystemScreen>> askScreens_;
};

// The names setSetting takes, and those of the codes setSimulatedError takes (with "off").
extern const std::vector<std::string> kSettingNames;
extern const std::vector<std::string> kSimulatedErrorApis;
extern const std::vector<std::string> kSimulatedErrorNames;

} // namespace trel::platform::store

namespace trel::platform {

// The device's sandbox store, when it could be opened (for device control); see
// device_store_kit().
store::SandboxStoreKit *sandbox_store_kit();

} // namespace trel::platform

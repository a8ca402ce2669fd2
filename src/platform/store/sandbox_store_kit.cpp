// The sandbox's payment queue: products requests, payments with their sheet and the
// ask-to-buy question, finishing, restores and the rating prompt.
#include "platform/store/sandbox_store_kit.hpp"

#include <algorithm>

#include "platform/application/app_name.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/clock/device_clock.hpp"
#include "platform/control/verbs.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/events/events.hpp"
#include "platform/network/network.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/random_id.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/store/currency.hpp"
#include "platform/store/store_account.hpp"
#include "platform/store/store_rows.hpp"

namespace trel::platform::store {

namespace fs = std::filesystem;
using control::ControlError;
using sqlite::Statement;
using sqlite::Step;

namespace {

// What the store's requests fail with on a device without a connection.
StoreError offline_error() {
    return StoreError{"NSURLErrorDomain", -1009, "The Internet connection appears to be offline."};
}

// A payment the store cannot take for want of a connection fails in the store's own domain.
StoreError payment_offline_error() {
    return StoreError{"SKErrorDomain", kErrorUnknown, "Cannot connect to iTunes Store"};
}

// An interrupted purchase fails first, as the App Store's does while the player has something
// to do outside the game (new terms to accept, a payment method to update).
StoreError interrupted_error() {
    return StoreError{"SKErrorDomain", kErrorUnknown,
                      "Purchase interrupted: the Apple Media Services Terms and Conditions have "
                      "changed"};
}

// "1 month", "3 days" of an ISO 8601 period ("P1M", "P3D"); the text itself when it is none.
std::string period_text(const std::string &period) {
    // "P1M" is the shortest form that can be read.
    if (period.size() < 3 || period[0] != 'P')
        return period;
    // Drops the "P" and the unit: "P3D" leaves "3".
    std::string count = period.substr(1, period.size() - 2);
    const char *unit = nullptr;
    switch (period.back()) {
    case 'D':
        unit = "day";
        break;
    case 'W':
        unit = "week";
        break;
    case 'M':
        unit = "month";
        break;
    case 'Y':
        unit = "year";
        break;
    }
    // The count must be digits alone, so a compound period such as "P1M15D" (count "1M15") comes
    // back unchanged. So does "PT5M" (count "T5"), whose minutes would otherwise read as months.
    if (!unit || count.empty() || count.find_first_not_of("0123456789") != std::string::npos)
        return period;
    // "P1W" gives "1 week", "P3D" gives "3 days".
    return count + " " + unit + (count == "1" ? "" : "s");
}

// The caller states whether the transaction is finished; the flag is not read from t.
void publish_transaction(const Transaction &t, bool finished) {
    events::publish("store", "store", [&] {
        nlohmann::json event = transaction_json(t, finished);
        event["event"] = "transaction";
        return event;
    });
}

} // namespace

// Gives null when the transactions file cannot be opened; why goes to the function that opens it.
std::unique_ptr<SandboxStoreKit>
SandboxStoreKit::open(const fs::path &folder, StoreKitCatalogue catalogue, bool canMakePayments,
                      Application &app, const ScreenAnswers &answers, MainQueue &queue,
                      DeviceClock &clock, std::string *why) {
    std::unique_ptr<sqlite::Database> db = open_transactions_file(folder, why);
    if (!db)
        return nullptr;
    return std::unique_ptr<SandboxStoreKit>(new SandboxStoreKit(
        std::move(db), std::move(catalogue), canMakePayments, app, answers, queue, clock));
}

// alive_ is a token whose value does not matter: queued work and screen buttons hold it weakly and
// do nothing once the store is destroyed. The observer list is shared, so that a queued delivery
// sees the observers registered when it runs.
SandboxStoreKit::SandboxStoreKit(std::unique_ptr<sqlite::Database> db, StoreKitCatalogue catalogue,
                                 bool canMakePayments, Application &app,
                                 const ScreenAnswers &answers, MainQueue &queue, DeviceClock &clock)
    : db_(std::move(db)), catalogue_(std::move(catalogue)), canMakePayments_(canMakePayments),
      app_(app), answers_(answers), queue_(queue), clock_(clock),
      observers_(std::make_shared<std::vector<PaymentTransactionObserver *>>()),
      alive_(std::make_shared<bool>(true)) {}

SandboxStoreKit::~SandboxStoreKit() = default;

void SandboxStoreKit::addTransactionObserver(PaymentTransactionObserver &observer) {
    // An observer that is added twice is kept once, so it gets each update once.
    for (PaymentTransactionObserver *known : *observers_)
        if (known == &observer)
            return;
    observers_->push_back(&observer);
    // Renewals that fell due while the game was not running are in the queue that the first
    // observer reads, once each.
    if (!caughtUp_) {
        // Set before the call, so an observer added while renewDue runs does not start it a second
        // time.
        caughtUp_ = true;
        renewDue(false);
    }
}

// A round of calls already under way works on a copy of the list and may still reach an observer
// removed during it, so the object must outlive that round.
void SandboxStoreKit::removeTransactionObserver(PaymentTransactionObserver &observer) {
    std::erase(*observers_, &observer);
}

// The queue is not held in memory: it is whatever rows are unfinished, so transactions left by an
// earlier run are in it too.
std::vector<Transaction> SandboxStoreKit::transactions() {
    std::vector<Transaction> list;
    for (TransactionRow &row : transaction_rows(*db_, Rows::Unfinished))
        list.push_back(std::move(row.transaction));
    return list;
}

std::optional<Transaction> SandboxStoreKit::find(const std::string &transactionId) {
    if (std::optional<TransactionRow> row = transaction_row(*db_, transactionId))
        return std::move(row->transaction);
    return std::nullopt;
}

// Every new transaction starts here: it gets its identifier, is written to the table and is
// published. Delivery to the observers is left to the caller, which may first have more to record.
Transaction SandboxStoreKit::create(const Product &product, TransactionState state,
                                    const std::string &original, std::optional<double> date) {
    Transaction t;
    t.transactionIdentifier = sqlite::random_uuid();
    t.productIdentifier = product.productIdentifier;
    t.state = state;
    // A caller gives a date when the period did not begin now, as recoverBilling does within the
    // grace period.
    t.date = date ? *date : clock_.now();
    // A purchase with nothing before it is its own original, so this field is never empty and can
    // be compared without a special case.
    t.originalTransactionIdentifier = original.empty() ? t.transactionIdentifier : original;
    Statement insert(*db_, "INSERT INTO transactions (id, product, kind, state, date, original) "
                           "VALUES (?, ?, ?, ?, ?, ?)");
    insert.bindText(1, t.transactionIdentifier)
        .bindText(2, t.productIdentifier)
        .bindInt64(3, stored_value(product.kind))
        .bindInt64(4, stored_value(t.state))
        .bindInt64(5, stored_time(t.date))
        .bindText(6, t.originalTransactionIdentifier);
    // A failed write is only logged: the caller still gets the transaction and goes on with it,
    // though later lookups will not find it.
    if (!insert.run())
        log_plain("store: could not keep a transaction: %s", db_->describeError().c_str());
    // A payment is created Purchasing and is shared later, when setState makes it Purchased.
    if (t.state == TransactionState::Purchased)
        share(t, product.kind);
    publish_transaction(t, false);
    return t;
}

void SandboxStoreKit::setAccount(std::unique_ptr<StoreAccount> account) {
    account_ = std::move(account);
}

// Consumables stay out of the account, as restorable would drop them anyway.
void SandboxStoreKit::share(const Transaction &t, ProductKind kind) {
    if (!account_ || kind == ProductKind::Consumable)
        return;
    if (!account_->add(t, kind))
        log_plain("store: could not keep %s in the store account: %s",
                  t.transactionIdentifier.c_str(), account_->describeError().c_str());
}

// Changes the caller's transaction and its row together, then publishes it. The date becomes that
// of the change, so a purchase approved days after it was asked for counts from its approval.
void SandboxStoreKit::setState(Transaction &t, TransactionState state,
                               std::optional<StoreError> error) {
    t.state = state;
    t.error = std::move(error);
    t.date = clock_.now();
    Statement update(*db_, "UPDATE transactions SET state = ?, date = ?, error_code = ?, "
                           "error_message = ? WHERE id = ?");
    update.bindInt64(1, stored_value(t.state)).bindInt64(2, stored_time(t.date));
    // Without an error both columns are set to NULL, so that nothing of an earlier failure stays
    // in the row.
    if (t.error)
        update.bindInt64(3, t.error->code).bindText(4, t.error->message);
    else
        update.bindNull(3).bindNull(4);
    update.bindText(5, t.transactionIdentifier);
    if (!update.run())
        log_plain("store: could not keep a transaction: %s", db_->describeError().c_str());
    // The product's kind is taken from the stored row; when the row is gone, nothing is shared.
    if (state == TransactionState::Purchased)
        if (std::optional<TransactionRow> row = transaction_row(*db_, t.transactionIdentifier))
            share(t, row->kind);
    publish_transaction(t, false);
}

// Reports on the main queue to the observers registered then; with none, the transaction
// waits in the queue for the next one that asks.
void SandboxStoreKit::deliver(std::vector<Transaction> transactions) {
    // Captures the shared list and not this. The loop runs over a copy of it, so an observer may
    // add or remove observers from inside its callback.
    queue_.async([alive = std::weak_ptr<bool>(alive_), observers = observers_,
                  transactions = std::move(transactions)] {
        if (alive.expired())
            return;
        for (PaymentTransactionObserver *observer : std::vector(*observers))
            observer->updatedTransactions(transactions);
    });
}

void SandboxStoreKit::startProductsRequest(const std::set<std::string> &identifiers,
                                           ProductsRequestDelegate &delegate) {
    // Kept as a plain pointer until the queue gets to it: the delegate must stay alive until then,
    // as the alive token guards only the store.
    ProductsRequestDelegate *target = &delegate;
    queue_.async([this, alive = std::weak_ptr<bool>(alive_), identifiers, target] {
        if (alive.expired())
            return;
        events::publish("store", "store", [&] {
            return nlohmann::json{{"event", "products-requested"},
                                  {"products", identifiers},
                                  {"failed", catalogue_.settings.loadProductsError.has_value()}};
        });
        const std::string name = "<SKProductsRequest: sandbox>";
        // The configured error comes before the network check, so it is reported offline as well.
        // A request that fails gets requestDidFail alone, without a finish.
        if (catalogue_.settings.loadProductsError) {
            target->requestDidFail(name, *catalogue_.settings.loadProductsError);
            return;
        }
        if (!device_network_online()) {
            target->requestDidFail(name, offline_error());
            return;
        }
        ProductsResponse response;
        // Products come in the order of the catalogue, whatever the order of the request.
        // Identifiers the catalogue does not know are listed as invalid, and the request still
        // succeeds.
        for (const Product &product : catalogue_.products)
            if (identifiers.count(product.productIdentifier))
                response.products.push_back(product);
        for (const std::string &id : identifiers)
            if (!catalogue_.find(id))
                response.invalidProductIdentifiers.push_back(id);
        target->didReceiveResponse(response);
        target->requestDidFinish(name);
    });
}

// Gives the original of a non-consumable that is owned already, or an empty string, which create
// takes as no earlier purchase. The original is passed on and not the row's own identifier: after
// A, and B with original A, a third purchase carries A as well.
std::string SandboxStoreKit::ownedPurchase(const Product &product) {
    if (product.kind != ProductKind::NonConsumable)
        return {};
    for (const TransactionRow &row : restorable())
        if (row.transaction.productIdentifier == product.productIdentifier)
            return row.transaction.originalTransactionIdentifier;
    return {};
}

// Gathers the purchases still in force, oldest first, from this device and its account.
// ownedPurchase and restores both rely on that order to meet the first purchase first.
std::vector<TransactionRow> SandboxStoreKit::restorable() {
    std::vector<TransactionRow> all = transaction_rows(*db_, Rows::All);
    // The account's history: what the other devices of the account bought.
    if (account_)
        for (TransactionRow &row : account_->purchases())
            all.push_back(std::move(row));
    // A refund revokes the purchase, and with it the purchases that carry it as their original
    // (a non-consumable got again for free).
    std::set<std::string> refunded;
    // A pass of its own, because the mark may be on one copy only: a refund kept in the local row
    // must also rule out the account's copy of the same identifier.
    for (const TransactionRow &row : all)
        if (row.refunded)
            refunded.insert(row.transaction.transactionIdentifier);
    std::vector<TransactionRow> rows;
    // A purchase made here is also in the account. The local rows come first in the list, so
    // theirs is the copy that is kept. The insert is the last condition, so a row rejected before
    // it does not use up the identifier.
    std::set<std::string> ids;
    for (TransactionRow &row : all)
        if (row.transaction.state == TransactionState::Purchased &&
            row.kind != ProductKind::Consumable &&
            !refunded.count(row.transaction.transactionIdentifier) &&
            !refunded.count(row.transaction.originalTransactionIdentifier) &&
            ids.insert(row.transaction.transactionIdentifier).second)
            rows.push_back(std::move(row));
    // Stable, so purchases of the same date keep their order, local rows before the account's.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const TransactionRow &a, const TransactionRow &b) {
                         return a.transaction.date < b.transaction.date;
                     });
    return rows;
}

void SandboxStoreKit::addPayment(const Product &product) {
    pay(product);
}

Transaction SandboxStoreKit::pay(const Product &product) {
    // A non-consumable bought again is the store's "already purchased" case: the sheet says
    // it is free, and the purchase carries the first one as its original.
    const std::string owned = ownedPurchase(product);
    // The transaction exists before anything is shown, and its Purchasing state is delivered
    // first; the sheet's answer then changes this same row.
    Transaction t = create(product, TransactionState::Purchasing, owned);
    deliver({t});
    // Offline, the store cannot be reached: no sheet, the transaction fails.
    if (catalogue_.settings.disableDialogs || !device_network_online()) {
        // The answer is queued behind the delivery above, not given at once. It counts as "buy"
        // even offline, and sheetAnswered then turns it into the failure.
        queue_.async([this, alive = std::weak_ptr<bool>(alive_), t] {
            if (!alive.expired())
                sheetAnswered(t, true);
        });
        return t;
    }
    std::weak_ptr<bool> alive = alive_;
    // Makes a button's action. Each holds its own copy of the transaction and the weak token, as
    // the sheet may be answered after the store is gone.
    auto answer = [this, alive, t](bool buy) {
        return [this, alive, t, buy] {
            if (!alive.expired())
                sheetAnswered(t, buy);
        };
    };
    // What the store's own sheet says, in the sandbox's words.
    const std::string name =
        product.localizedTitle.empty() ? product.productIdentifier : product.localizedTitle;
    const std::string price =
        device_currency_formatter().format(product.price, product.priceLocale);
    const bool subscription = product.kind == ProductKind::AutoRenewable;
    // Only a non-consumable can be owned here, so the free offer never hides a subscription's
    // terms. A subscription without a period is described as "1 month", from "P1M".
    std::string detail =
        !owned.empty()
            ? "You've already purchased " + name + ". Would you like to get it again for free?"
        : subscription
            ? "Do you want to subscribe to " + name + " for " +
                  period_text(product.subscriptionPeriod.empty() ? "P1M"
                                                                 : product.subscriptionPeriod) +
                  " for " + price + "? This subscription will automatically renew until cancelled."
            : "Do you want to buy one " + name + " for " + price + "?";
    auto sheet = std::make_shared<SystemScreen>(
        "purchase-sheet", subscription ? "Confirm Subscription" : "Confirm Your In-App Purchase",
        std::vector<ScreenButton>{{"buy", answer(true)}, {"cancel", answer(false)}}, "buy",
        detail + " [Environment: Sandbox]");
    // The sheet is the system's own: it comes up over the game's screens when it can.
    present_system_screen_when_free(app_, sheet, answers_);
    return t;
}

// Settles a payment with the first case that applies: cancelled, offline, the two configured
// errors, interrupted, ask to buy, and otherwise purchased. The order matters, since several
// settings can be on at once and a failure must win over a deferral.
void SandboxStoreKit::sheetAnswered(Transaction t, bool buy) {
    const StoreKitSettings &settings = catalogue_.settings;
    // Deleted through device control while its sheet was up: nothing is left to answer.
    if (!find(t.transactionIdentifier)) {
        log_plain("store: %s was deleted before its purchase sheet was answered",
                  t.transactionIdentifier.c_str());
        return;
    }
    // Becomes true only when the chain below reaches its case. If an earlier failure wins, it
    // stays false and no "interrupted" event is sent, whatever the setting says.
    bool interrupted = false;
    if (!buy)
        setState(t, TransactionState::Failed,
                 StoreError{"SKErrorDomain", kErrorPaymentCancelled, "cancelled"});
    else if (!device_network_online())
        setState(t, TransactionState::Failed, payment_offline_error());
    else if (settings.purchaseError)
        setState(t, TransactionState::Failed, settings.purchaseError);
    else if (settings.failTransactions)
        setState(t, TransactionState::Failed, settings.failTransactions);
    else if ((interrupted = settings.interruptedPurchases)) {
        // The mark is what resolve looks for later. setState leaves that column alone, so the
        // purchase is both Failed and Interrupted.
        markIssue(t.transactionIdentifier, static_cast<int>(PurchaseIssue::Interrupted));
        setState(t, TransactionState::Failed, interrupted_error());
    } else if (settings.askToBuy)
        setState(t, TransactionState::Deferred);
    else
        setState(t, TransactionState::Purchased);
    // Runs for every outcome, failures included, so the state in t has to be final by this line.
    subscribe(t);
    deliver({t});
    if (interrupted)
        events::publish("store", "store", [&] {
            return nlohmann::json{{"event", "interrupted"},
                                  {"id", t.transactionIdentifier},
                                  {"product", t.productIdentifier}};
        });
    // The question comes last, after the deferred state has been queued for the observers.
    if (t.state == TransactionState::Deferred)
        askToBuy(t);
}

void SandboxStoreKit::askToBuy(Transaction t) {
    std::weak_ptr<bool> alive = alive_;
    std::string id = t.transactionIdentifier;
    // 1 approves, -1 declines. 0 is "later": the transaction stays Deferred and can still be
    // decided through device control.
    auto decide = [this, alive, id](int how) {
        return [this, alive, id, how] {
            if (alive.expired() || how == 0)
                return;
            try {
                // Looks the transaction up again by its identifier. When it is decided or deleted
                // by then, deferred throws, and the button has nothing more to do.
                how > 0 ? approve(id) : decline(id);
            } catch (const ControlError &) {
                // decided meanwhile through device control
            }
        };
    };
    auto screen = std::make_shared<SystemScreen>(
        "ask-to-buy", "Ask to Buy",
        std::vector<ScreenButton>{
            {"approve", decide(1)}, {"decline", decide(-1)}, {"later", decide(0)}},
        "approve", t.productIdentifier + " " + t.transactionIdentifier);
    // Entered before the screen is presented, so that a decision made through device control can
    // find and withdraw it even while it waits to show.
    askScreens_[id] = screen;
    present_system_screen_when_free(app_, screen, answers_);
}

// Takes the transaction out of the queue but keeps its row, so a finished purchase can still be
// restored or refunded.
void SandboxStoreKit::finishTransaction(const Transaction &transaction) {
    Statement update(*db_, "UPDATE transactions SET finished = 1 WHERE id = ?");
    update.bindText(1, transaction.transactionIdentifier);
    if (!update.run()) {
        log_plain("store: could not finish a transaction: %s", db_->describeError().c_str());
        return;
    }
    // Read back so the event tells what is stored. The update also succeeds when no row matches,
    // and then nothing is published.
    if (std::optional<Transaction> kept = find(transaction.transactionIdentifier))
        publish_transaction(*kept, true);
}

void SandboxStoreKit::restoreCompletedTransactions() {
    queue_.async([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired())
            return;
        // Offline, the observers get the failure alone and no transactions are created.
        if (!device_network_online()) {
            for (PaymentTransactionObserver *observer : std::vector(*observers_))
                observer->restoreCompletedTransactionsFailed(offline_error());
            return;
        }
        // "App Store Sync" is the configuration's error for a restore.
        std::vector<Transaction> restored;
        // A non-consumable is restored once, however often it was bought, with its first
        // purchase as the original; a consumable never; a refunded purchase no more.
        std::vector<std::pair<Product, std::string>> earlier;
        // The rows come oldest first, so the first insert for a product wins. A non-consumable
        // bought twice gives one entry, while a subscription with three paid periods gives three,
        // each with its own transaction as the original.
        std::set<std::string> owned;
        for (const TransactionRow &row : restorable()) {
            const Transaction &t = row.transaction;
            Product product;
            product.productIdentifier = t.productIdentifier;
            product.kind = row.kind;
            if (product.kind != ProductKind::NonConsumable)
                earlier.emplace_back(product, t.transactionIdentifier);
            else if (owned.insert(product.productIdentifier).second)
                earlier.emplace_back(product, t.originalTransactionIdentifier);
        }
        // Each restore adds a new row in the state Restored. restorable accepts only Purchased
        // rows, so restoring again does not multiply them.
        for (auto &[product, original] : earlier)
            restored.push_back(create(product, TransactionState::Restored, original));
        // One copy serves both rounds, so the observers that get the transactions are the ones
        // told how the restore ended.
        auto observers = std::vector(*observers_);
        if (!restored.empty())
            for (PaymentTransactionObserver *observer : observers)
                observer->updatedTransactions(restored);
        for (PaymentTransactionObserver *observer : observers) {
            // A configured error replaces only the closing call: the restored transactions have
            // been handed over by then.
            if (catalogue_.settings.restoreError)
                observer->restoreCompletedTransactionsFailed(*catalogue_.settings.restoreError);
            else
                observer->restoreCompletedTransactionsFinished();
        }
    });
}

int SandboxStoreKit::reviewsInLastYear() {
    return reviews_in_last_year(*db_, clock_.now());
}

void SandboxStoreKit::requestReview() {
    auto tell = [this](const char *outcome) {
        events::publish("store", "store", [&] {
            return nlohmann::json{{"event", "review-prompt"},
                                  {"outcome", outcome},
                                  {"in_last_year", reviewsInLastYear()}};
        });
    };
    // Checked before a screen is made, so a prompt over the limit neither shows nor counts.
    if (reviewsInLastYear() >= kReviewsPerYear)
        return tell("limit"); // the platform's limit: nothing shows, nothing says so
    auto screen = std::make_shared<SystemScreen>(
        "review-prompt", "Enjoying " + application_display_name() + "?",
        std::vector<ScreenButton>{{"submit", {}}, {"not now", {}}}, "not now");
    // A prompt that finds the screen taken returns before it is noted, so it does not use up one
    // of the year's prompts.
    if (!present_system_screen(app_, screen, answers_))
        return tell("screen-busy");
    if (!note_review(*db_, clock_.now()))
        log_plain("store: could not note a review prompt: %s", db_->describeError().c_str());
    // Told after the prompt is noted, so "in_last_year" includes this one.
    tell("shown");
}

} // namespace trel::platform::store

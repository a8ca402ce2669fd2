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

void publish_transaction(const Transaction &t, bool finished) {
    events::publish("store", "store", [&] {
        nlohmann::json event = transaction_json(t, finished);
        event["event"] = "transaction";
        return event;
    });
}

} // namespace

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

SandboxStoreKit::SandboxStoreKit(std::unique_ptr<sqlite::Database> db, StoreKitCatalogue catalogue,
                                 bool canMakePayments, Application &app,
                                 const ScreenAnswers &answers, MainQueue &queue, DeviceClock &clock)
    : db_(std::move(db)), catalogue_(std::move(catalogue)), canMakePayments_(canMakePayments),
      app_(app), answers_(answers), queue_(queue), clock_(clock),
      observers_(std::make_shared<std::vector<PaymentTransactionObserver *>>()),
      alive_(std::make_shared<bool>(true)) {}

SandboxStoreKit::~SandboxStoreKit() = default;

void SandboxStoreKit::addTransactionObserver(PaymentTransactionObserver &observer) {
    for (PaymentTransactionObserver *known : *observers_)
        if (known == &observer)
            return;
    observers_->push_back(&observer);
    // Renewals that fell due while the game was not running are in the queue that the first
    // observer reads, once each.
    if (!caughtUp_) {
        caughtUp_ = true;
        renewDue(false);
    }
}

void SandboxStoreKit::removeTransactionObserver(PaymentTransactionObserver &observer) {
    std::erase(*observers_, &observer);
}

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

Transaction SandboxStoreKit::create(const Product &product, TransactionState state,
                                    const std::string &original, std::optional<double> date) {
    Transaction t;
    t.transactionIdentifier = sqlite::random_uuid();
    t.productIdentifier = product.productIdentifier;
    t.state = state;
    t.date = date ? *date : clock_.now();
    t.originalTransactionIdentifier = original.empty() ? t.transactionIdentifier : original;
    Statement insert(*db_, "INSERT INTO transactions (id, product, kind, state, date, original) "
                           "VALUES (?, ?, ?, ?, ?, ?)");
    insert.bindText(1, t.transactionIdentifier)
        .bindText(2, t.productIdentifier)
        .bindInt64(3, stored_value(product.kind))
        .bindInt64(4, stored_value(t.state))
        .bindInt64(5, stored_time(t.date))
        .bindText(6, t.originalTransactionIdentifier);
    if (!insert.run())
        log_plain("store: could not keep a transaction: %s", db_->describeError().c_str());
    publish_transaction(t, false);
    return t;
}

void SandboxStoreKit::setState(Transaction &t, TransactionState state,
                               std::optional<StoreError> error) {
    t.state = state;
    t.error = std::move(error);
    t.date = clock_.now();
    Statement update(*db_, "UPDATE transactions SET state = ?, date = ?, error_code = ?, "
                           "error_message = ? WHERE id = ?");
    update.bindInt64(1, stored_value(t.state)).bindInt64(2, stored_time(t.date));
    if (t.error)
        update.bindInt64(3, t.error->code).bindText(4, t.error->message);
    else
        update.bindNull(3).bindNull(4);
    update.bindText(5, t.transactionIdentifier);
    if (!update.run())
        log_plain("store: could not keep a transaction: %s", db_->describeError().c_str());
    publish_transaction(t, false);
}

// Reports on the main queue to the observers registered then; with none, the transaction
// waits in the queue for the next one that asks.
void SandboxStoreKit::deliver(std::vector<Transaction> transactions) {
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
        if (catalogue_.settings.loadProductsError) {
            target->requestDidFail(name, *catalogue_.settings.loadProductsError);
            return;
        }
        if (!device_network_online()) {
            target->requestDidFail(name, offline_error());
            return;
        }
        ProductsResponse response;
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

std::string SandboxStoreKit::ownedPurchase(const Product &product) {
    if (product.kind != ProductKind::NonConsumable)
        return {};
    Statement select(*db_, "SELECT original FROM transactions WHERE product = ? AND state = ? "
                           "ORDER BY seq LIMIT 1");
    select.bindText(1, product.productIdentifier)
        .bindInt64(2, stored_value(TransactionState::Purchased));
    return select.step() == Step::Row ? select.bytesAt(0) : std::string();
}

void SandboxStoreKit::addPayment(const Product &product) {
    pay(product);
}

Transaction SandboxStoreKit::pay(const Product &product) {
    // A non-consumable bought again is the store's "already purchased" case: the sheet says
    // it is free, and the purchase carries the first one as its original.
    const std::string owned = ownedPurchase(product);
    Transaction t = create(product, TransactionState::Purchasing, owned);
    deliver({t});
    // Offline, the store cannot be reached: no sheet, the transaction fails.
    if (catalogue_.settings.disableDialogs || !device_network_online()) {
        queue_.async([this, alive = std::weak_ptr<bool>(alive_), t] {
            if (!alive.expired())
                sheetAnswered(t, true);
        });
        return t;
    }
    std::weak_ptr<bool> alive = alive_;
    auto answer = [this, alive, t](bool buy) {
        return [this, alive, t, buy] {
            if (!alive.expired())
                sheetAnswered(t, buy);
        };
    };
    auto sheet = std::make_shared<SystemScreen>(
        "purchase-sheet", "Confirm Your In-App Purchase",
        std::vector<ScreenButton>{{"buy", answer(true)}, {"cancel", answer(false)}}, "buy",
        owned.empty()
            ? product.productIdentifier + " " + product.price + " " + product.priceLocale
            : product.productIdentifier + " already purchased: you can get it again for free");
    // The sheet is the system's own: it comes up over the game's screens when it can.
    present_system_screen_when_free(app_, sheet, answers_);
    return t;
}

void SandboxStoreKit::sheetAnswered(Transaction t, bool buy) {
    const StoreKitSettings &settings = catalogue_.settings;
    if (!buy)
        setState(t, TransactionState::Failed,
                 StoreError{"SKErrorDomain", kErrorPaymentCancelled, "cancelled"});
    else if (!device_network_online())
        setState(t, TransactionState::Failed, payment_offline_error());
    else if (settings.purchaseError)
        setState(t, TransactionState::Failed, settings.purchaseError);
    else if (settings.failTransactions)
        setState(t, TransactionState::Failed, settings.failTransactions);
    else if (settings.askToBuy)
        setState(t, TransactionState::Deferred);
    else
        setState(t, TransactionState::Purchased);
    subscribe(t);
    deliver({t});
    if (t.state == TransactionState::Deferred)
        askToBuy(t);
}

void SandboxStoreKit::askToBuy(Transaction t) {
    std::weak_ptr<bool> alive = alive_;
    std::string id = t.transactionIdentifier;
    auto decide = [this, alive, id](int how) {
        return [this, alive, id, how] {
            if (alive.expired() || how == 0)
                return;
            try {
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
    askScreens_[id] = screen;
    present_system_screen_when_free(app_, screen, answers_);
}

void SandboxStoreKit::finishTransaction(const Transaction &transaction) {
    Statement update(*db_, "UPDATE transactions SET finished = 1 WHERE id = ?");
    update.bindText(1, transaction.transactionIdentifier);
    if (!update.run()) {
        log_plain("store: could not finish a transaction: %s", db_->describeError().c_str());
        return;
    }
    if (events::watched())
        if (std::optional<Transaction> kept = find(transaction.transactionIdentifier))
            publish_transaction(*kept, true);
}

void SandboxStoreKit::restoreCompletedTransactions() {
    queue_.async([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired())
            return;
        if (!device_network_online()) {
            for (PaymentTransactionObserver *observer : std::vector(*observers_))
                observer->restoreCompletedTransactionsFailed(offline_error());
            return;
        }
        // "App Store Sync" is the configuration's error for a restore.
        std::vector<Transaction> restored;
        // A non-consumable is restored once, however often it was bought, with its first
        // purchase as the original; a consumable never.
        std::vector<std::pair<Product, std::string>> earlier;
        std::set<std::string> owned;
        for (const TransactionRow &row : transaction_rows(*db_, Rows::All)) {
            const Transaction &t = row.transaction;
            if (t.state != TransactionState::Purchased || row.kind == ProductKind::Consumable)
                continue;
            Product product;
            product.productIdentifier = t.productIdentifier;
            product.kind = row.kind;
            if (product.kind != ProductKind::NonConsumable)
                earlier.emplace_back(product, t.transactionIdentifier);
            else if (owned.insert(product.productIdentifier).second)
                earlier.emplace_back(product, t.originalTransactionIdentifier);
        }
        for (auto &[product, original] : earlier)
            restored.push_back(create(product, TransactionState::Restored, original));
        auto observers = std::vector(*observers_);
        if (!restored.empty())
            for (PaymentTransactionObserver *observer : observers)
                observer->updatedTransactions(restored);
        for (PaymentTransactionObserver *observer : observers) {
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
    if (reviewsInLastYear() >= kReviewsPerYear)
        return tell("limit"); // the platform's limit: nothing shows, nothing says so
    auto screen = std::make_shared<SystemScreen>(
        "review-prompt", "Enjoying " + application_display_name() + "?",
        std::vector<ScreenButton>{{"submit", {}}, {"not now", {}}}, "not now");
    if (!present_system_screen(app_, screen, answers_))
        return tell("screen-busy");
    if (!note_review(*db_, clock_.now()))
        log_plain("store: could not note a review prompt: %s", db_->describeError().c_str());
    tell("shown");
}

} // namespace trel::platform::store

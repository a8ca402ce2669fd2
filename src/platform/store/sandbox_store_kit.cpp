#include "platform/store/sandbox_store_kit.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/application/system_screen.hpp"
#include "platform/clock/device_clock.hpp"
#include "platform/control/verbs.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/file_bytes.hpp"
#include "platform/core/log.hpp"
#include "platform/device/device.hpp"
#include "platform/device/profile_problems.hpp"
#include "platform/events/events.hpp"
#include "platform/network/network.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/random_id.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/store/purchase_journal.hpp"

namespace trel::platform::store {

namespace fs = std::filesystem;
using control::ControlError;
using sqlite::Statement;
using sqlite::Step;

namespace {

constexpr double kYear = 365.0 * 24 * 3600;

// What the store's requests fail with on a device without a connection.
StoreError offline_error() {
    return StoreError{"NSURLErrorDomain", -1009, "The Internet connection appears to be offline."};
}

// A payment the store cannot take for want of a connection fails in the store's own domain.
StoreError payment_offline_error() {
    return StoreError{"SKErrorDomain", kErrorUnknown, "Cannot connect to iTunes Store"};
}

const char *state_name(int state) {
    switch (state) {
    case 0:
        return "purchasing";
    case 1:
        return "purchased";
    case 2:
        return "failed";
    case 3:
        return "restored";
    case 4:
        return "deferred";
    default:
        return "unknown";
    }
}

const char *kind_name(ProductKind kind) {
    switch (kind) {
    case ProductKind::Consumable:
        return "Consumable";
    case ProductKind::NonConsumable:
        return "NonConsumable";
    case ProductKind::NonRenewingSubscription:
        return "NonRenewingSubscription";
    case ProductKind::AutoRenewable:
        return "AutoRenewable";
    }
    return "Consumable";
}

// A transaction as device control and the events show it.
nlohmann::json describe(const Transaction &t, bool finished) {
    nlohmann::json out = {{"id", t.transactionIdentifier},
                          {"product", t.productIdentifier},
                          {"state", state_name(t.state)},
                          {"date", t.date},
                          {"original", t.originalTransactionIdentifier},
                          {"finished", finished}};
    if (t.error)
        out["error"] = t.error->message;
    return out;
}

void publish_transaction(const Transaction &t, bool finished) {
    events::publish("store", "store", [&] {
        nlohmann::json event = describe(t, finished);
        event["event"] = "transaction";
        return event;
    });
}

} // namespace

SandboxStoreOptions sandbox_store_options(const DeviceProfile &profile, const fs::path &bundle,
                                          std::string *problem) {
    SandboxStoreOptions options;
    options.configuration = bundle / "Products.storekit";
    const nlohmann::json &section = profile.section("store");
    auto note = [&](const std::string &text) { note_profile_problem(problem, text); };
    if (auto it = section.find("can_make_payments"); it != section.end() && !it->is_null()) {
        if (it->is_boolean())
            options.canMakePayments = it->get<bool>();
        else
            note("store.can_make_payments must be true or false");
    }
    if (auto it = section.find("configuration"); it != section.end() && !it->is_null()) {
        if (it->is_string() && !it->get<std::string>().empty()) {
            fs::path file = it->get<std::string>();
            options.configuration = file.is_absolute() ? file : profile.folder() / file;
        } else {
            note("store.configuration must be a path");
        }
    }
    if (auto it = section.find("renewal_every_s"); it != section.end() && !it->is_null()) {
        if (it->is_number() && it->get<double>() >= 1)
            options.renewalEvery = it->get<double>();
        else
            note("store.renewal_every_s must be a number of seconds, at least 1");
    }
    return options;
}

StoreKitCatalogue load_storekit_file(const fs::path &file) {
    std::string unread;
    bool missing = false;
    std::optional<std::string> text = read_named_file(file, kMaxNamedFileBytes, &unread, &missing);
    if (!text) {
        if (missing)
            log_plain("store: no StoreKit configuration at %s; the catalogue is empty",
                      file.string().c_str());
        else
            log_plain("store: %s; the catalogue is empty", unread.c_str());
        return {};
    }
    std::string why;
    StoreKitCatalogue catalogue = parse_storekit(*text, &why);
    for (const std::string &line : catalogue.leftOut)
        log_plain("store: %s: %s; left out of the catalogue", file.string().c_str(), line.c_str());
    if (!why.empty())
        log_plain("store: %s: %s; the catalogue is empty", file.string().c_str(), why.c_str());
    return catalogue;
}

std::unique_ptr<SandboxStoreKit>
SandboxStoreKit::open(const fs::path &folder, StoreKitCatalogue catalogue, bool canMakePayments,
                      Application &app, const ScreenAnswers &answers, MainQueue &queue,
                      DeviceClock &clock, std::string *why) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::string error;
    auto db = sqlite::Database::open(folder / "transactions.sqlite", sqlite::Durability::PowerCut,
                                     &error);
    if (!db) {
        if (why)
            *why = error;
        return nullptr;
    }
    if (!db->exec("CREATE TABLE IF NOT EXISTS transactions (seq INTEGER PRIMARY KEY "
                  "AUTOINCREMENT, id TEXT NOT NULL UNIQUE, product TEXT NOT NULL, kind INTEGER "
                  "NOT NULL, state INTEGER NOT NULL, date REAL NOT NULL, original TEXT NOT NULL, "
                  "error_code INTEGER, error_message TEXT, finished INTEGER NOT NULL DEFAULT 0)") ||
        !db->exec("CREATE TABLE IF NOT EXISTS reviews (date REAL NOT NULL)") ||
        !db->exec("CREATE TABLE IF NOT EXISTS subscriptions (product TEXT PRIMARY KEY, original "
                  "TEXT NOT NULL, expires INTEGER NOT NULL, renews INTEGER NOT NULL)")) {
        if (why)
            *why = db->describeError();
        return nullptr;
    }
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

namespace {
Transaction read_row(const Statement &row) {
    Transaction t;
    t.transactionIdentifier = row.bytesAt(0);
    t.productIdentifier = row.bytesAt(1);
    t.state = static_cast<int>(row.int64At(2));
    t.date = static_cast<double>(row.int64At(3)) / 1000.0;
    t.originalTransactionIdentifier = row.bytesAt(4);
    if (!row.isNull(5))
        t.error = StoreError{"SKErrorDomain", static_cast<int>(row.int64At(5)), row.bytesAt(6)};
    return t;
}
} // namespace

std::vector<Transaction> SandboxStoreKit::transactions() {
    std::vector<Transaction> list;
    Statement select(*db_, "SELECT id, product, state, date, original, "
                           "error_code, error_message FROM transactions WHERE finished = 0 "
                           "ORDER BY seq");
    while (select.step() == Step::Row)
        list.push_back(read_row(select));
    return list;
}

std::optional<Transaction> SandboxStoreKit::find(const std::string &transactionId) {
    Statement select(*db_, "SELECT id, product, state, date, original, "
                           "error_code, error_message FROM transactions WHERE id = ?");
    select.bindText(1, transactionId);
    if (select.step() != Step::Row)
        return std::nullopt;
    return read_row(select);
}

Transaction SandboxStoreKit::create(const Product &product, TransactionState state,
                                    const std::string &original, std::optional<double> date) {
    Transaction t;
    t.transactionIdentifier = sqlite::random_uuid();
    t.productIdentifier = product.productIdentifier;
    t.state = static_cast<int>(state);
    t.date = date ? *date : clock_.now();
    t.originalTransactionIdentifier = original.empty() ? t.transactionIdentifier : original;
    Statement insert(*db_, "INSERT INTO transactions (id, product, kind, state, date, original) "
                           "VALUES (?, ?, ?, ?, ?, ?)");
    insert.bindText(1, t.transactionIdentifier)
        .bindText(2, t.productIdentifier)
        .bindInt64(3, static_cast<int>(product.kind))
        .bindInt64(4, t.state)
        .bindInt64(5, static_cast<std::int64_t>(t.date * 1000))
        .bindText(6, t.originalTransactionIdentifier);
    if (!insert.run())
        log_plain("store: could not keep a transaction: %s", db_->describeError().c_str());
    publish_transaction(t, false);
    return t;
}

void SandboxStoreKit::setState(Transaction &t, TransactionState state,
                               std::optional<StoreError> error) {
    t.state = static_cast<int>(state);
    t.error = std::move(error);
    t.date = clock_.now();
    Statement update(*db_, "UPDATE transactions SET state = ?, date = ?, error_code = ?, "
                           "error_message = ? WHERE id = ?");
    update.bindInt64(1, t.state).bindInt64(2, static_cast<std::int64_t>(t.date * 1000));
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
    Statement select(*db_, "SELECT original FROM transactions WHERE product = ? AND state = 1 "
                           "ORDER BY seq LIMIT 1");
    select.bindText(1, product.productIdentifier);
    return select.step() == Step::Row ? select.bytesAt(0) : std::string();
}

void SandboxStoreKit::addPayment(const Product &product) {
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
        return;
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
    if (t.state == static_cast<int>(TransactionState::Deferred))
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
        // purchase as the original.
        std::vector<std::pair<Product, std::string>> earlier;
        {
            std::set<std::string> owned;
            Statement select(*db_, "SELECT product, kind, id, original FROM transactions "
                                   "WHERE state = 1 AND kind <> 0 ORDER BY seq");
            while (select.step() == Step::Row) {
                Product product;
                product.productIdentifier = select.bytesAt(0);
                product.kind = static_cast<ProductKind>(select.int64At(1));
                if (product.kind != ProductKind::NonConsumable)
                    earlier.emplace_back(product, select.bytesAt(2));
                else if (owned.insert(product.productIdentifier).second)
                    earlier.emplace_back(product, select.bytesAt(3));
            }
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
    Statement count(*db_, "SELECT COUNT(*) FROM reviews WHERE date > ?");
    count.bindInt64(1, static_cast<std::int64_t>(clock_.now() - kYear));
    return count.step() == Step::Row ? static_cast<int>(count.int64At(0)) : 0;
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
        "review-prompt", "Enjoying the game?",
        std::vector<ScreenButton>{{"submit", {}}, {"not now", {}}}, "not now");
    if (!present_system_screen(app_, screen, answers_))
        return tell("screen-busy");
    Statement insert(*db_, "INSERT INTO reviews (date) VALUES (?)");
    insert.bindInt64(1, static_cast<std::int64_t>(clock_.now()));
    if (!insert.run())
        log_plain("store: could not note a review prompt: %s", db_->describeError().c_str());
    tell("shown");
}

namespace {
// SQL is made of literals only, so the shared part is a literal too.
#define TREL_LIST_COLUMNS                                                                          \
    "SELECT id, product, kind, state, date, original, error_code, error_message, finished "        \
    "FROM transactions"

nlohmann::json list_entry(const Statement &select) {
    nlohmann::json entry = {
        {"id", select.bytesAt(0)},
        {"product", select.bytesAt(1)},
        {"type", kind_name(static_cast<ProductKind>(select.int64At(2)))},
        {"state", state_name(static_cast<int>(select.int64At(3)))},
        {"date", static_cast<double>(select.int64At(4)) / 1000.0},
        {"original", select.bytesAt(5)},
        {"finished", select.int64At(8) != 0},
    };
    if (!select.isNull(6))
        entry["error"] = select.bytesAt(7);
    return entry;
}

// One subscription: its state a person reads ("renews" at the period's end, "cancelled": ends
// then, "expired").
nlohmann::json subscription_entry(const Statement &select, double now) {
    const double expires = static_cast<double>(select.int64At(2)) / 1000.0;
    const bool renews = select.int64At(3) != 0;
    return {{"product", select.bytesAt(0)},
            {"original", select.bytesAt(1)},
            {"expires", expires},
            {"renews", renews},
            {"state", renews          ? "renews"
                      : expires > now ? "cancelled"
                                      : "expired"}};
}

#define TREL_SUBSCRIPTION_COLUMNS                                                                  \
    "SELECT product, original, expires, renews FROM subscriptions ORDER BY product"
} // namespace

nlohmann::json SandboxStoreKit::listSubscriptions() {
    nlohmann::json list = nlohmann::json::array();
    Statement select(*db_, TREL_SUBSCRIPTION_COLUMNS);
    while (select.step() == Step::Row)
        list.push_back(subscription_entry(select, clock_.now()));
    return list;
}

nlohmann::json read_store_folder(const fs::path &folder, double now) {
    nlohmann::json out = {{"transactions", nlohmann::json::array()},
                          {"subscriptions", nlohmann::json::array()},
                          {"waiting", nlohmann::json::array()},
                          {"reviews_in_last_year", 0}};
    std::string error;
    if (auto db = sqlite::Database::openForReading(folder / "transactions.sqlite", &error)) {
        Statement list(*db, TREL_LIST_COLUMNS " ORDER BY seq");
        while (list.step() == Step::Row)
            out["transactions"].push_back(list_entry(list));
        Statement subs(*db, TREL_SUBSCRIPTION_COLUMNS);
        while (subs.step() == Step::Row)
            out["subscriptions"].push_back(subscription_entry(subs, now));
        Statement count(*db, "SELECT COUNT(*) FROM reviews WHERE date > ?");
        count.bindInt64(1, static_cast<std::int64_t>(now - kYear));
        if (count.step() == Step::Row)
            out["reviews_in_last_year"] = count.int64At(0);
    }
    if (auto db = sqlite::Database::openForReading(folder / "purchases.sqlite", &error)) {
        Statement select(*db, "SELECT list, sku FROM skus WHERE taken = 0 ORDER BY seq");
        while (select.step() == Step::Row)
            out["waiting"].push_back({{"product", select.bytesAt(1)},
                                      {"list", select.int64At(0) == 1 ? "restored" : "purchased"}});
    }
    return out;
}

nlohmann::json SandboxStoreKit::listTransactions() {
    nlohmann::json list = nlohmann::json::array();
    Statement select(*db_, TREL_LIST_COLUMNS " ORDER BY seq");
    while (select.step() == Step::Row)
        list.push_back(list_entry(select));
    return list;
}

nlohmann::json SandboxStoreKit::describe(const std::string &transactionId) {
    Statement select(*db_, TREL_LIST_COLUMNS " WHERE id = ?");
    select.bindText(1, transactionId);
    return select.step() == Step::Row ? list_entry(select) : nlohmann::json(nullptr);
}

void SandboxStoreKit::withdrawAskToBuy(const std::string &transactionId) {
    auto it = askScreens_.find(transactionId);
    if (it == askScreens_.end())
        return;
    std::shared_ptr<SystemScreen> screen = it->second.lock();
    askScreens_.erase(it);
    if (screen)
        screen->withdraw();
}

nlohmann::json SandboxStoreKit::approve(const std::string &transactionId) {
    std::optional<Transaction> t = find(transactionId);
    if (!t || t->state != static_cast<int>(TransactionState::Deferred))
        throw ControlError("no deferred transaction " + transactionId);
    withdrawAskToBuy(transactionId);
    setState(*t, TransactionState::Purchased);
    subscribe(*t);
    deliver({*t});
    return describe(transactionId);
}

nlohmann::json SandboxStoreKit::decline(const std::string &transactionId) {
    std::optional<Transaction> t = find(transactionId);
    if (!t || t->state != static_cast<int>(TransactionState::Deferred))
        throw ControlError("no deferred transaction " + transactionId);
    withdrawAskToBuy(transactionId);
    setState(*t, TransactionState::Failed,
             StoreError{"SKErrorDomain", kErrorPaymentNotAllowed, "declined by the approver"});
    deliver({*t});
    return describe(transactionId);
}

nlohmann::json SandboxStoreKit::promote(const std::string &productId) {
    const Product *product = catalogue_.find(productId);
    if (!product)
        throw ControlError("no product " + productId + " in the catalogue");
    if (observers_->empty())
        throw ControlError("no transaction observer is registered");
    bool goAhead = true;
    for (PaymentTransactionObserver *observer : std::vector(*observers_))
        goAhead = observer->shouldAddStorePayment(*product) && goAhead;
    nlohmann::json result = {{"product", productId}, {"observer_agreed", goAhead}};
    if (!goAhead)
        return result;
    std::int64_t before = 0;
    if (Statement last(*db_, "SELECT COALESCE(MAX(seq), 0) FROM transactions");
        last.step() == Step::Row)
        before = last.int64At(0);
    addPayment(*product);
    Statement added(*db_, TREL_LIST_COLUMNS " WHERE seq > ? ORDER BY seq LIMIT 1");
    added.bindInt64(1, before);
    result["transaction"] = added.step() == Step::Row ? list_entry(added) : nullptr;
    return result;
}

void SandboxStoreKit::clear() {
    clock_.cancel(renewalTimer_);
    if (!db_->exec("DELETE FROM transactions") || !db_->exec("DELETE FROM reviews") ||
        !db_->exec("DELETE FROM subscriptions"))
        throw ControlError("could not clear: " + db_->describeError());
    // The deferred purchases are gone, and with them the questions their screens ask.
    while (!askScreens_.empty())
        withdrawAskToBuy(askScreens_.begin()->first);
    events::publish("store", "store", [] { return nlohmann::json{{"event", "cleared"}}; });
}

// ---- Auto-renewable subscriptions ----

std::optional<double> period_end(double start, const std::string &period) {
    // P<n><unit> with D, W, M or Y, as the configuration files write them.
    if (period.size() < 3 || period[0] != 'P')
        return std::nullopt;
    int count = 0;
    std::size_t at = 1;
    while (at < period.size() && period[at] >= '0' && period[at] <= '9' && count < 10000)
        count = count * 10 + (period[at++] - '0');
    if (count <= 0 || at + 1 != period.size())
        return std::nullopt;
    char unit = period[at];
    if (unit == 'D' || unit == 'W')
        return start + count * (unit == 'W' ? 7 : 1) * 86400.0;
    if (unit != 'M' && unit != 'Y')
        return std::nullopt;
    int months = unit == 'Y' ? count * 12 : count;
    auto whole = static_cast<time_t>(start);
    tm parts{};
    gmtime_r(&whole, &parts);
    int day = parts.tm_mday;
    parts.tm_mon += months;
    parts.tm_mday = 1;
    timegm(&parts); // normalises the month and year
    // The same day of the month, or the month's last day when it has fewer (31 Jan -> 28 Feb).
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year = parts.tm_year + 1900;
    int last = kDays[parts.tm_mon] +
               (parts.tm_mon == 1 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)));
    parts.tm_mday = std::min(day, last);
    return static_cast<double>(timegm(&parts)) + (start - static_cast<double>(whole));
}

double SandboxStoreKit::periodEnd(const Product &product, double start) {
    if (renewalEvery_)
        return start + *renewalEvery_;
    if (std::optional<double> end = period_end(start, product.subscriptionPeriod))
        return *end;
    // Without a period the store's most common one, and a line the first time.
    static bool told = false;
    if (!told) {
        told = true;
        log_plain("store: %s has no recurringSubscriptionPeriod it understands (\"%s\"); it "
                  "renews monthly",
                  product.productIdentifier.c_str(), product.subscriptionPeriod.c_str());
    }
    return *period_end(start, "P1M");
}

void SandboxStoreKit::subscribe(const Transaction &t) {
    const Product *product = catalogue_.find(t.productIdentifier);
    if (!product || product->kind != ProductKind::AutoRenewable ||
        t.state != static_cast<int>(TransactionState::Purchased))
        return;
    Statement upsert(*db_, "INSERT OR REPLACE INTO subscriptions (product, original, expires, "
                           "renews) VALUES (?, ?, ?, 1)");
    upsert.bindText(1, t.productIdentifier)
        .bindText(2, t.originalTransactionIdentifier)
        .bindInt64(3, static_cast<std::int64_t>(periodEnd(*product, t.date) * 1000));
    if (!upsert.run())
        log_plain("store: could not keep a subscription: %s", db_->describeError().c_str());
    armRenewal();
}

std::optional<SandboxStoreKit::Subscription>
SandboxStoreKit::subscription(const std::string &productId) {
    Statement select(*db_, "SELECT original, expires, renews FROM subscriptions WHERE product = ?");
    select.bindText(1, productId);
    if (select.step() != Step::Row)
        return std::nullopt;
    return Subscription{select.bytesAt(0), static_cast<double>(select.int64At(1)) / 1000.0,
                        select.int64At(2) != 0};
}

void SandboxStoreKit::renewDue(bool deliverNow) {
    const double now = clock_.now();
    std::vector<Transaction> renewed;
    std::vector<std::pair<std::string, Subscription>> due;
    {
        Statement select(*db_, "SELECT product, original, expires FROM subscriptions WHERE "
                               "renews = 1 AND expires <= ? ORDER BY expires");
        select.bindInt64(1, static_cast<std::int64_t>(now * 1000));
        while (select.step() == Step::Row)
            due.emplace_back(select.bytesAt(0),
                             Subscription{select.bytesAt(1),
                                          static_cast<double>(select.int64At(2)) / 1000.0, true});
    }
    for (auto &[productId, sub] : due) {
        const Product *product = catalogue_.find(productId);
        if (!product || product->kind != ProductKind::AutoRenewable)
            continue; // gone from the catalogue: it renews no more
        // One transaction per period that began by now, dated at its start.
        while (sub.expires <= now) {
            renewed.push_back(
                create(*product, TransactionState::Purchased, sub.original, sub.expires));
            sub.expires = periodEnd(*product, sub.expires);
        }
        Statement update(*db_, "UPDATE subscriptions SET expires = ? WHERE product = ?");
        update.bindInt64(1, static_cast<std::int64_t>(sub.expires * 1000)).bindText(2, productId);
        if (!update.run())
            log_plain("store: could not keep a subscription: %s", db_->describeError().c_str());
    }
    if (deliverNow && !renewed.empty())
        deliver(renewed);
    armRenewal();
}

void SandboxStoreKit::armRenewal() {
    clock_.cancel(renewalTimer_);
    renewalTimer_ = 0;
    Statement next(*db_, "SELECT MIN(expires) FROM subscriptions WHERE renews = 1");
    if (next.step() != Step::Row || next.isNull(0))
        return;
    renewalTimer_ = clock_.at(static_cast<double>(next.int64At(0)) / 1000.0,
                              [this, alive = std::weak_ptr<bool>(alive_)] {
                                  if (!alive.expired())
                                      renewDue(true);
                              });
}

const Product &SandboxStoreKit::autoRenewable(const std::string &productId) {
    const Product *product = catalogue_.find(productId);
    if (!product)
        throw ControlError("no product " + productId + " in the catalogue");
    if (product->kind != ProductKind::AutoRenewable)
        throw ControlError(productId + " is not an auto-renewable subscription");
    return *product;
}

void SandboxStoreKit::renew(const std::string &productId) {
    const Product &product = autoRenewable(productId);
    std::optional<Subscription> sub = subscription(productId);
    const double now = clock_.now();
    if (!sub)
        throw ControlError(productId + " has no subscription on this device: buy it first");
    if (!sub->renews)
        throw ControlError(productId + (sub->expires <= now ? " has expired" : " is cancelled") +
                           ": it renews no more");
    Transaction t = create(product, TransactionState::Purchased, sub->original, now);
    Statement update(*db_, "UPDATE subscriptions SET expires = ? WHERE product = ?");
    update.bindInt64(1, static_cast<std::int64_t>(periodEnd(product, now) * 1000))
        .bindText(2, productId);
    if (!update.run())
        log_plain("store: could not keep a subscription: %s", db_->describeError().c_str());
    deliver({t});
    armRenewal();
}

void SandboxStoreKit::expire(const std::string &productId) {
    autoRenewable(productId);
    std::optional<Subscription> sub = subscription(productId);
    const double now = clock_.now();
    if (!sub)
        throw ControlError(productId + " has no subscription on this device: buy it first");
    if (!sub->renews && sub->expires <= now)
        throw ControlError(productId + " has expired already");
    Statement update(*db_, "UPDATE subscriptions SET renews = 0, expires = ? WHERE product = ?");
    update.bindInt64(1, static_cast<std::int64_t>(now * 1000)).bindText(2, productId);
    if (!update.run())
        throw ControlError("could not expire: " + db_->describeError());
    armRenewal();
}

void SandboxStoreKit::cancel(const std::string &productId) {
    autoRenewable(productId);
    std::optional<Subscription> sub = subscription(productId);
    if (!sub)
        throw ControlError(productId + " has no subscription on this device: buy it first");
    if (!sub->renews)
        throw ControlError(productId + " renews no more already");
    Statement update(*db_, "UPDATE subscriptions SET renews = 0 WHERE product = ?");
    update.bindText(1, productId);
    if (!update.run())
        throw ControlError("could not cancel: " + db_->describeError());
    armRenewal();
}

namespace {

// Where the device's store folder cannot be used: no payments, every request fails.
class UnavailableStoreKit final : public StoreKit {
  public:
    bool canMakePayments() override { return false; }
    std::string queueDescription() override { return "<SKPaymentQueue: unavailable>"; }
    void addTransactionObserver(PaymentTransactionObserver &) override {}
    void removeTransactionObserver(PaymentTransactionObserver &) override {}
    std::vector<Transaction> transactions() override { return {}; }
    void startProductsRequest(const std::set<std::string> &,
                              ProductsRequestDelegate &delegate) override {
        ProductsRequestDelegate *target = &delegate;
        main_queue().async([target] {
            target->requestDidFail("<SKProductsRequest: unavailable>",
                                   StoreError{"SKErrorDomain", kErrorUnknown, "store unavailable"});
        });
    }
    void addPayment(const Product &) override {}
    void finishTransaction(const Transaction &) override {}
    void restoreCompletedTransactions() override {}
    void requestReview() override {}
};

struct DeviceStore {
    std::unique_ptr<SandboxStoreKit> sandbox;
    std::unique_ptr<StoreKit> unavailable;
    std::unique_ptr<PurchaseJournal> journal;
};

DeviceStore &device_store() {
    static DeviceStore *store = [] {
        auto made = new DeviceStore;
        const DeviceProfile &profile = device_profile();
        fs::path folder = device_folder() / "store";
        std::string problem;
        SandboxStoreOptions options =
            sandbox_store_options(profile, bundle_resource_folder(), &problem);
        if (!problem.empty())
            log_plain("store: %s", problem.c_str());
        std::string why;
        made->sandbox = SandboxStoreKit::open(
            folder, load_storekit_file(options.configuration), options.canMakePayments,
            device_application(), device_screen_answers(), main_queue(), device_clock(), &why);
        if (made->sandbox) {
            made->sandbox->setRenewalEvery(options.renewalEvery);
            if (std::optional<double> rate = made->sandbox->catalogue().settings.timeRate;
                rate && *rate != 0 && !options.renewalEvery)
                log_plain("store: the configuration's _timeRate %d is not supported: "
                          "subscriptions renew in real time; set store.renewal_every_s in "
                          "device.json to make every period last that many seconds",
                          static_cast<int>(*rate));
        } else {
            log_plain("store: the device's store cannot be used: %s", why.c_str());
            made->unavailable = std::make_unique<UnavailableStoreKit>();
        }
        made->journal = SqlitePurchaseJournal::open(folder, &why);
        if (!made->journal) {
            log_plain("store: purchases are kept in memory only: %s", why.c_str());
            made->journal = std::make_unique<MemoryPurchaseJournal>();
        }
        return made;
    }();
    return *store;
}

} // namespace

} // namespace trel::platform::store

namespace trel::platform {

store::StoreKit &device_store_kit() {
    store::DeviceStore &store = store::device_store();
    return store.sandbox ? static_cast<store::StoreKit &>(*store.sandbox) : *store.unavailable;
}

store::PurchaseJournal &device_purchase_journal() {
    return *store::device_store().journal;
}

store::SandboxStoreKit *sandbox_store_kit() {
    return store::device_store().sandbox.get();
}

} // namespace trel::platform

/*
 * Turns script calls into store work, and the store's callbacks into finished requests. A create
 * function registers a pending request and then starts the work; the callbacks carry no request
 * id, so they end requests by type (sync, restore) or by the sku kept as extra text (purchase). A
 * sync has to deliver its products before a purchase can find one. Purchased and restored skus are
 * kept in the journal and the lists before their transaction is finished, and a pop empties the
 * journal before the lists.
 */
#include "services/qostore/QoStore.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

#include "api/trel_api_list.hpp"
#include "api/trel_codes.hpp"
#include "platform/core/log.hpp"
#include "platform/core/text_escape.hpp"
#include "platform/store/purchase_journal.hpp"
#include "platform/store/store_kit.hpp"
#include "platform/validation/validation.hpp"
#include "services/common/guard.hpp"

namespace trel {

// Its request types and error codes, from the one list of them.
using namespace codes::skw;

namespace store = platform::store;
namespace validation = platform::validation;

namespace {

namespace sig = api::sig;

// The callbacks log under these signatures; the functions the scripts call take theirs from
// api::sig.
constexpr const char *kResponse = "-[QoStore productsRequest:didReceiveResponse:]";
constexpr const char *kFinish = "-[QoStore requestDidFinish:]";
constexpr const char *kFail = "-[QoStore request:didFailWithError:]";
constexpr const char *kUpdated = "-[QoStore paymentQueue:updatedTransactions:]";
constexpr const char *kProcess = "-[QoStore processTransactions:]";
constexpr const char *kRestoreFinished =
    "-[QoStore paymentQueueRestoreCompletedTransactionsFinished:]";
constexpr const char *kRestoreFailed =
    "-[QoStore paymentQueue:restoreCompletedTransactionsFailedWithError:]";

QoRequest::Text text_of(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// A list's "%@" text, as the platform writes an array: one item a line, each written out.
std::string describe_list(const std::vector<store::Transaction> &transactions) {
    // Two items give "(", "    A,", "    B" and ")" on four lines: the comma is left off the last
    // one. An empty list gives "(" and ")" on two lines.
    std::string text = "(\n";
    for (std::size_t i = 0; i < transactions.size(); ++i)
        text += "    " + shown_text(transactions[i].describe()) +
                (i + 1 < transactions.size() ? ",\n" : "\n");
    return text + ")";
}

double price_as_double(const std::string &price) {
    double value = 0;
    const char *end = price.data() + price.size();
    if (std::from_chars(price.data(), end, value).ec != std::errc())
        return std::nan("");
    return value;
}

} // namespace

// Made on first use and never destroyed, so no destructor runs at exit while the store kit may
// still hold the service as its observer.
QoStore &QoStore::shared() {
    static QoStore *instance =
        new QoStore(platform::device_store_kit(), platform::device_purchase_journal(),
                    QoRequestManager::shared());
    return *instance;
}

// The four collaborators are held by reference and must outlive the service. The catalogue text
// starts as an empty string, not as a null pointer, because getCachedProducts() dereferences it
// unchecked. The lists are filled without the store lock: no other thread can know the object yet.
QoStore::QoStore(store::StoreKit &storeKit, store::PurchaseJournal &journal,
                 QoRequestManager &registry, store::CurrencyFormatter &formatter)
    : storeKit_(storeKit), journal_(journal), registry_(registry), formatter_(formatter),
      cachedProductsStr_(std::make_shared<const std::string>()) {
    // What the device kept of an earlier run and the scripts did not pop.
    for (store::JournalEntry &entry : journal_.waiting())
        (entry.list == store::SkuList::Purchased ? purchasedSkus_ : restoredSkus_)
            .push_back(std::move(entry.sku));
}

// A key that is not null is reported as misuse and then stored all the same; a null key goes to
// the parameters unreported.
void QoStore::setServiceParam(const char *key, const char *value) {
    if (key)
        validation::misuse_with_text(validation::Check::skw_param_unread, key);
    dParams_.set(key, value);
}

// The observer is added before the queue is read, so a transaction arriving between the two steps
// is not missed. Those already waiting, such as ones left unfinished by an earlier run, take the
// same path as new ones. Returns true even when payments are not allowed; getStatus() tells that.
bool QoStore::initialize() {
    log_line(sig::skw_initialize, "skw_initialize");
    storeKit_.addTransactionObserver(*this);
    processTransactions(storeKit_.transactions());
    inited_.store(true);
    return true;
}

// Stops the transaction updates only: the cached products, the collected skus and the registered
// requests stay as they are.
void QoStore::shutdown() {
    log_line(sig::skw_shutdown, "skw_shutdown");
    storeKit_.removeTransactionObserver(*this);
    inited_.store(false);
}

// Whether payments are allowed is asked anew on each call, but only after initialize() has run.
bool QoStore::getStatus() {
    return inited_.load() && storeKit_.canMakePayments();
}

// A missing or badly encoded list returns -1 before anything is touched, so the old catalogue
// survives it. Once a request exists its id is returned, and the scripts learn the outcome by
// polling.
int QoStore::createRequestSyncProducts(const char *list) {
    const char *signature = sig::skw_create_request_sync_products;
    std::optional<std::string> text = utf8_arg(list);
    if (!text) {
        log_line(signature, "sync products: the identifier list is %s",
                 list ? "not UTF-8" : "missing");
        return -1;
    }
    // Both caches are emptied before the work starts, so a purchase is refused until the new
    // products arrive. A sync that fails without a response leaves them empty.
    cachedProductsStr_.store(std::make_shared<const std::string>());
    cachedProducts_.store(nullptr);
    log_line(signature, "sync products: %s", text->c_str());
    // Registered before the store is asked, so that a callback finds the request however early it
    // comes.
    QoRequestManager::Request request = registry_.createRequestWithType(kSyncRequestType);
    std::set<std::string> identifiers;
    // Splits at each semicolon and drops duplicates through the set: "a;b;a" gives a and b. Empty
    // pieces are kept, so "a;" gives a and an empty identifier.
    std::size_t at = 0;
    for (;;) {
        std::size_t semicolon = text->find(';', at);
        identifiers.insert(
            text->substr(at, semicolon == std::string::npos ? std::string::npos : semicolon - at));
        if (semicolon == std::string::npos)
            break;
        at = semicolon + 1;
    }
    start_request_work(signature, *request, kSyncErrorCode,
                       [&] { storeKit_.startProductsRequest(identifiers, *this); });
    return request->mId();
}

// Each refusal up to the product lookup returns -1 and registers no request, so there is nothing
// to poll or delete afterwards.
int QoStore::createRequestPurchaseProduct(const char *identifier) {
    const char *signature = sig::skw_create_request_purchase_product;
    std::optional<std::string> sku = utf8_arg(identifier);
    if (!sku) {
        log_line(signature, "purchase product: the identifier is %s",
                 identifier ? "not UTF-8" : "missing");
        return -1;
    }
    log_line(signature, "purchase product %s", sku->c_str());
    if (!storeKit_.canMakePayments()) {
        log_line(signature, "purchase product %s failed. cannot make payments", sku->c_str());
        return -1;
    }
    // This copy of the shared pointer keeps the list alive to the end of the function; found
    // points into it, even if a sync replaces the cache meanwhile. Null means that no products
    // have arrived since the last sync began, while a response without products is an empty list
    // and ends in the "could not find" branch.
    Products products = cachedProducts_.load();
    if (!products) {
        log_line(signature, "purchase product %s failed, cachedProducts is empty.", sku->c_str());
        return -1;
    }
    const store::Product *found = nullptr;
    for (const store::Product &product : *products)
        if (product.productIdentifier == *sku) {
            found = &product;
            break;
        }
    if (!found) {
        log_line(signature, "purchase product could not find sku %s in cachedProducts",
                 sku->c_str());
        return -1;
    }
    // Spelt as the system has always logged it; kept as it is.
    log_line(signature, "purchasing producut %s ...", found->productIdentifier.c_str());
    // Reported only: the purchase goes on. Its request is ended by a transaction update, which
    // needs the observer that initialize() adds.
    if (!inited_.load())
        validation::misuse(validation::Check::purchase_before_init);
    QoRequestManager::Request request = registry_.createRequestWithType(kPurchaseRequestType);
    // Has to be set before the payment is added, because processTransactions() finds the request
    // by this text alone. Two purchases of one sku carry the same text and cannot be told apart.
    request->setExtraMsg(text_of(*sku));
    start_request_work(signature, *request, kPurchaseErrorCode,
                       [&] { storeKit_.addPayment(*found); });
    return request->mId();
}

// Only the end of the whole restore finishes this request. The skus arrive before that as separate
// transactions and are collected with popPurchasedSkus().
int QoStore::createRequestRestorePurchases() {
    const char *signature = sig::skw_create_request_restore_purchases;
    log_line(signature, "restore purchases");
    if (!inited_.load())
        validation::misuse(validation::Check::restore_before_init);
    QoRequestManager::Request request = registry_.createRequestWithType(kRestoreRequestType);
    start_request_work(signature, *request, kRestoreErrorCode,
                       [&] { storeKit_.restoreCompletedTransactions(); });
    return request->mId();
}

// Empty before the first response and while a sync is waiting for one. The loaded pointer lives
// until the statement ends, so the text cannot be freed while it is read.
const char *QoStore::getCachedProducts() {
    log_line(sig::skw_get_cached_products, "get cached products");
    return productsText_.set(*cachedProductsStr_.load());
}

const char *QoStore::getFormattedCurrency(const char *amount, const char *locale) {
    const char *signature = sig::skw_get_formatted_currency;
    std::optional<std::string> amountText = utf8_arg(amount);
    std::optional<std::string> localeText = utf8_arg(locale);
    // When both arguments are bad, the log names the amount. With "4.99" and a null locale it says
    // that the locale is missing.
    if (!amountText || !localeText) {
        log_line(signature, "get formatted currency: the %s is %s",
                 amountText ? "locale" : "amount",
                 (amountText ? locale : amount) ? "not UTF-8" : "missing");
        return currencyText_.empty();
    }
    std::string result = formatter_.format(*amountText, *localeText);
    log_line(signature, "get formatted currency for %s %s = %s", amountText->c_str(),
             localeText->c_str(), result.c_str());
    return currencyText_.set(std::move(result));
}

// Purchased skus come first, then restored ones, each list in the order it was filled: a and b
// purchased and c restored give "a:purchased;b:purchased;c:restored;".
const char *QoStore::popPurchasedSkus() {
    std::lock_guard lock(storeLock_);
    if (purchasedSkus_.empty() && restoredSkus_.empty())
        return popText_.empty();
    constexpr std::string_view purchased = ":purchased;";
    constexpr std::string_view restored = ":restored;";
    // The exact length, so that the text is allocated once. For purchased a and b and restored c
    // it is 2 * 11 + 1 * 10 for the suffixes plus 3 for the skus, 35 in all.
    std::size_t size =
        purchasedSkus_.size() * purchased.size() + restoredSkus_.size() * restored.size();
    for (const std::string &sku : purchasedSkus_)
        size += sku.size();
    for (const std::string &sku : restoredSkus_)
        size += sku.size();
    std::string text;
    text.reserve(size);
    for (const std::string &sku : purchasedSkus_)
        text.append(sku).append(purchased);
    for (const std::string &sku : restoredSkus_)
        text.append(sku).append(restored);
    // Taken only once the device has noted it; otherwise they wait for the next pop.
    if (!journal_.takeAll()) {
        log_line(sig::skw_pop_purchased_skus,
                 "could not note the popped skus; they stay for the next pop");
        return popText_.empty();
    }
    // The lock has been held since the text was built, so exactly the skus in it are dropped. If
    // it were released in between, keep() could add one that is cleared without ever being handed
    // out.
    purchasedSkus_.clear();
    restoredSkus_.clear();
    return popText_.set(std::move(text));
}

void QoStore::requestReview() {
    storeKit_.requestReview();
}

// One line for each product: identifier, title, description, formatted price, price in millionths
// and locale, separated by semicolons. The scripts get the plain form; shown is for the log.
std::string QoStore::catalogueText(const std::vector<store::Product> &products, bool shown) {
    std::string text;
    char millionths[64];
    // The log's form writes out a field's line breaks, so that each product is one line there.
    auto field = [&](const std::string &value, char end) {
        text += shown ? shown_text(value) : value;
        text += end;
    };
    for (const store::Product &product : products) {
        // No decimals are printed, and rounding removes the small error of the binary fraction:
        // "4.99" gives 4990000. A price that cannot be read appears as nan.
        std::snprintf(millionths, sizeof millionths, "%.f",
                      price_as_double(product.price) * 1000000.0);
        field(product.productIdentifier, ';');
        field(product.localizedTitle, ';');
        field(product.localizedDescription, ';');
        field(formatter_.format(product.price, product.priceLocale), ';');
        field(millionths, ';');
        field(product.priceLocale, '\n');
    }
    return text;
}

// Fills the caches but ends no request. That is left to requestDidFinish(), which the platform
// calls afterwards, so scripts that see the sync done already find the new catalogue.
void QoStore::didReceiveResponse(const store::ProductsResponse &response) {
    log_line(kResponse, "productsRequest:didReceiveResponse - ");
    for (const std::string &invalid : response.invalidProductIdentifiers)
        log_line(kResponse, "invalid product sku: %s", invalid.c_str());
    auto products = std::make_shared<const std::vector<store::Product>>(response.products);
    cachedProducts_.store(products);
    auto text = std::make_shared<const std::string>(catalogueText(*products));
    cachedProductsStr_.store(text);
    log_multiline(kResponse, "productsRequest:didReceiveResponse - cachedProducts:\n%s",
                  catalogueText(*products, /*shown=*/true).c_str());
}

// The sync is ended by type, not by id: when two are under way, the first to finish ends both.
void QoStore::requestDidFinish(const std::string &request) {
    log_line(kFinish, "requestDidFinish: %s", request.c_str());
    registry_.markRequestsDoneByType(kSyncRequestType);
}

void QoStore::requestDidFail(const std::string &request, const store::StoreError &error) {
    std::string message = "request:" + request + " didFailWithError:" + error.describe();
    log_line(kFail, "%s", message.c_str());
    registry_.markRequestsErrorByType(kSyncRequestType, kSyncErrorCode, text_of(message));
}

void QoStore::updatedTransactions(const std::vector<store::Transaction> &transactions) {
    log_multiline(kUpdated, "paymentQueue:%s updatedTransactions:%s",
                  storeKit_.queueDescription().c_str(), describe_list(transactions).c_str());
    processTransactions(transactions);
}

// True means that the transaction may be finished, because the device holds its sku. The
// transaction identifier goes to the journal with the sku, so that buying a product twice differs
// from one purchase delivered twice.
bool QoStore::keep(const store::Transaction &transaction, store::SkuList list,
                   const char *signature) {
    // Covers the journal and the list together, so a pop sees a new sku in both or in neither.
    std::lock_guard lock(storeLock_);
    switch (journal_.add(transaction.transactionIdentifier, list, transaction.productIdentifier)) {
    case store::PurchaseJournal::Added::New:
        (list == store::SkuList::Purchased ? purchasedSkus_ : restoredSkus_)
            .push_back(transaction.productIdentifier);
        return true;
    case store::PurchaseJournal::Added::Known: // delivered again after a restart: kept already
        return true;
    case store::PurchaseJournal::Added::Failed:
        break;
    }
    log_line(signature, "could not keep %s; its transaction stays unfinished",
             transaction.productIdentifier.c_str());
    return false;
}

// Each transaction is handled by itself: one that could not be kept does not stop those after it.
void QoStore::processTransactions(const std::vector<store::Transaction> &transactions) {
    for (const store::Transaction &transaction : transactions) {
        const std::string &sku = transaction.productIdentifier;
        switch (transaction.state) {
        case store::TransactionState::Purchasing:
            log_line(kProcess, "purchasing: %s", transaction.describe().c_str());
            break;
        case store::TransactionState::Purchased:
            log_line(kProcess, "purchased: %s", sku.c_str());
            // Leaves the transaction in the queue and its request pending, so the scripts are not
            // told of a purchase that they could not collect.
            if (!keep(transaction, store::SkuList::Purchased, kProcess))
                break;
            // The order matters. Finishing before keeping could lose the purchase if the process
            // ended in between, and marking the request done before keeping would let a script see
            // success and pop nothing.
            storeKit_.finishTransaction(transaction);
            registry_.markRequestsDoneByExtra(sku);
            break;
        // Nothing has to be kept here, so the transaction is finished at once; otherwise the queue
        // would deliver it again. Without an error object the text ends in "(null)".
        case store::TransactionState::Failed: {
            std::string message =
                "purchase failed for:" + sku + " - " +
                (transaction.error ? transaction.error->describe() : std::string("(null)"));
            log_line(kProcess, "%s", message.c_str());
            storeKit_.finishTransaction(transaction);
            registry_.markRequestsErrorByExtra(sku, kPurchaseErrorCode, text_of(message));
            break;
        }
        // No request is marked here: a restore request has no sku as its extra text and is ended
        // by type when the whole restore is over.
        case store::TransactionState::Restored:
            log_line(kProcess, "restored: %s", sku.c_str());
            if (!keep(transaction, store::SkuList::Restored, kProcess))
                break;
            storeKit_.finishTransaction(transaction);
            break;
        // The purchase waits for someone's approval. Its request stays pending until a later
        // update brings the outcome.
        case store::TransactionState::Deferred:
            log_line(kProcess, "deferred: %s", transaction.describe().c_str());
            break;
        // A state not listed here is left unfinished in the queue.
        default:
            break;
        }
    }
}

// A restore that found nothing also ends as done; only the next pop shows whether there were any
// skus.
void QoStore::restoreCompletedTransactionsFinished() {
    log_line(kRestoreFinished, "paymentQueueRestoreCompletedTransactionsFinished:%s",
             storeKit_.queueDescription().c_str());
    registry_.markRequestsDoneByType(kRestoreRequestType);
}

// Skus restored before the failure have been kept already and still come out with the next pop.
void QoStore::restoreCompletedTransactionsFailed(const store::StoreError &error) {
    std::string message = "paymentQueue:" + storeKit_.queueDescription() +
                          " restoreCompletedTransactionsFailedWithError:" + error.describe();
    log_line(kRestoreFailed, "%s", message.c_str());
    registry_.markRequestsErrorByType(kRestoreRequestType, kRestoreErrorCode, text_of(message));
}

// Lets a purchase begun in the App Store go ahead. No request is registered for it, so the scripts
// learn of it only by popping.
bool QoStore::shouldAddStorePayment(const store::Product &) {
    return true;
}

} // namespace trel

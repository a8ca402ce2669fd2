// The payment side of the device, as the store service needs it: product requests, the one
// payment queue with its transactions, restore, whether payments are allowed, and the rating
// prompt. The sandbox serves it from a StoreKit configuration file; tests use a fake.
//
// Callbacks reach the observer and the delegate on the main thread (the main queue), never
// inside the call that caused them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trel::platform::store {

// A failure as the platform reports it; describe() gives its "%@" text.
struct StoreError {
    std::string domain = "SKErrorDomain";
    int code = 0;
    std::string message;
    std::string describe() const;
};

// StoreKit's error codes that the sandbox uses.
inline constexpr int kErrorUnknown = 0;
inline constexpr int kErrorPaymentCancelled = 2;
inline constexpr int kErrorPaymentNotAllowed = 4;
inline constexpr int kErrorProductNotAvailable = 5;

enum class ProductKind { Consumable, NonConsumable, NonRenewingSubscription, AutoRenewable };

struct Product {
    std::string productIdentifier;
    std::string localizedTitle;
    std::string localizedDescription;
    std::string price;       // a decimal text with "." ("0.99")
    std::string priceLocale; // the price locale's identifier ("en_US@currency=USD")
    ProductKind kind = ProductKind::Consumable;
    // An auto-renewable subscription's period, ISO 8601 ("P1W", "P1M", "P1Y").
    std::string subscriptionPeriod;
};

// The platform's numbers; a newer platform may send one that no name here stands for.
enum class TransactionState : int {
    Purchasing = 0,
    Purchased = 1,
    Failed = 2,
    Restored = 3,
    Deferred = 4
};

struct Transaction {
    std::string transactionIdentifier;
    std::string productIdentifier; // of its payment
    TransactionState state = TransactionState::Purchasing;
    std::optional<StoreError> error;
    double date = 0; // seconds since 1970
    std::string originalTransactionIdentifier;
    // The transaction's "%@" text.
    std::string describe() const;
};

struct ProductsResponse {
    std::vector<Product> products;
    std::vector<std::string> invalidProductIdentifiers;
};

class PaymentTransactionObserver {
  public:
    virtual ~PaymentTransactionObserver() = default;
    virtual void updatedTransactions(const std::vector<Transaction> &transactions) = 0;
    virtual void restoreCompletedTransactionsFinished() = 0;
    virtual void restoreCompletedTransactionsFailed(const StoreError &error) = 0;
    // A purchase started on the App Store's product page: true lets it go ahead now.
    virtual bool shouldAddStorePayment(const Product &product) = 0;
};

class ProductsRequestDelegate {
  public:
    virtual ~ProductsRequestDelegate() = default;
    virtual void didReceiveResponse(const ProductsResponse &response) = 0;
    // `request` is the products request's "%@" text.
    virtual void requestDidFinish(const std::string &request) = 0;
    virtual void requestDidFail(const std::string &request, const StoreError &error) = 0;
};

class StoreKit {
  public:
    virtual ~StoreKit() = default;
    virtual bool canMakePayments() = 0;
    // The default queue's "%@" text.
    virtual std::string queueDescription() = 0;
    virtual void addTransactionObserver(PaymentTransactionObserver &observer) = 0;
    virtual void removeTransactionObserver(PaymentTransactionObserver &observer) = 0;
    // The queue's unfinished transactions, oldest first.
    virtual std::vector<Transaction> transactions() = 0;
    // Later exactly one of: didReceiveResponse then requestDidFinish, or requestDidFail. The
    // delegate must outlive the request.
    virtual void startProductsRequest(const std::set<std::string> &identifiers,
                                      ProductsRequestDelegate &delegate) = 0;
    // One unit of the product.
    virtual void addPayment(const Product &product) = 0;
    virtual void finishTransaction(const Transaction &transaction) = 0;
    virtual void restoreCompletedTransactions() = 0;
    virtual void requestReview() = 0;
};

} // namespace trel::platform::store

namespace trel::platform {

// The device's store: the sandbox's, made once and never destroyed. When the device's store
// folder cannot be used, one log line, and a store that refuses everything.
store::StoreKit &device_store_kit();

} // namespace trel::platform

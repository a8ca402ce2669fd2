// A store for tests: nothing happens until the test says so. Products requests, payments and
// restores are recorded; the test answers them, and every callback fires on the calling
// thread at that moment.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/store/store_kit.hpp"

namespace trel::platform::store {

class FakeStoreKit : public StoreKit {
  public:
    struct ProductsRequest {
        std::set<std::string> identifiers;
        ProductsRequestDelegate *delegate;
    };

    bool canMakePayments() override { return canMakePayments_; }
    std::string queueDescription() override { return "<SKPaymentQueue: fake>"; }
    void addTransactionObserver(PaymentTransactionObserver &observer) override;
    void removeTransactionObserver(PaymentTransactionObserver &observer) override;
    std::vector<Transaction> transactions() override { return unfinished_; }
    void startProductsRequest(const std::set<std::string> &identifiers,
                              ProductsRequestDelegate &delegate) override;
    void addPayment(const Product &product) override;
    void finishTransaction(const Transaction &transaction) override;
    void restoreCompletedTransactions() override;
    void requestReview() override { ++reviews_; }

    // What the test sees and sets.
    void setCanMakePayments(bool allowed) { canMakePayments_ = allowed; }
    // While set, the calls that start work (products request, payment, restore) throw and
    // start nothing.
    void setThrowing(bool throwing) { throwing_ = throwing; }
    const std::vector<ProductsRequest> &productsRequests() const { return requests_; }
    const std::vector<Product> &payments() const { return payments_; }
    const std::vector<std::string> &finished() const { return finished_; }
    std::size_t observerCount() const { return observers_.size(); }
    int restores() const { return restores_; }
    int reviews() const { return reviews_; }

    // Answers products request `index`: the response, then its end.
    void respond(std::size_t index, const ProductsResponse &response);
    void fail(std::size_t index, const StoreError &error);
    // A transaction in the queue, unfinished, as if left by an earlier run (not reported).
    Transaction hold(const std::string &productIdentifier, TransactionState state);
    // A transaction update reported to the observers; the transaction joins the queue.
    Transaction update(const std::string &productIdentifier, TransactionState state,
                       std::optional<StoreError> error = std::nullopt);
    void updateAll(const std::vector<Transaction> &transactions);
    void restoreFinished();
    void restoreFailed(const StoreError &error);
    // The App Store's product page starts a purchase: the observers' answers.
    std::vector<bool> storePayment(const Product &product);

  private:
    Transaction make(const std::string &productIdentifier, TransactionState state,
                     std::optional<StoreError> error);

    void throwIfAsked(const char *what) const;

    bool canMakePayments_ = true;
    bool throwing_ = false;
    std::vector<PaymentTransactionObserver *> observers_;
    std::vector<Transaction> unfinished_;
    std::vector<ProductsRequest> requests_;
    std::vector<Product> payments_;
    std::vector<std::string> finished_;
    int restores_ = 0;
    int reviews_ = 0;
    int nextId_ = 1000;
};

} // namespace trel::platform::store

#include "platform/store/fake_store_kit.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace trel::platform::store {

void FakeStoreKit::addTransactionObserver(PaymentTransactionObserver &observer) {
    // An observer added twice is still told once.
    if (std::find(observers_.begin(), observers_.end(), &observer) == observers_.end())
        observers_.push_back(&observer);
}

void FakeStoreKit::removeTransactionObserver(PaymentTransactionObserver &observer) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), &observer),
                     observers_.end());
}

void FakeStoreKit::throwIfAsked(const char *what) const {
    if (throwing_)
        throw std::runtime_error(std::string("the fake store throws in ") + what);
}

void FakeStoreKit::startProductsRequest(const std::set<std::string> &identifiers,
                                        ProductsRequestDelegate &delegate) {
    // Comes before the recording, so a throwing call leaves no trace in the lists a test inspects.
    throwIfAsked("startProductsRequest");
    requests_.push_back({identifiers, &delegate});
}

void FakeStoreKit::addPayment(const Product &product) {
    throwIfAsked("addPayment");
    payments_.push_back(product);
}

void FakeStoreKit::restoreCompletedTransactions() {
    throwIfAsked("restoreCompletedTransactions");
    ++restores_;
}

void FakeStoreKit::finishTransaction(const Transaction &transaction) {
    // The id is noted even when no such transaction is queued, and once per call, so a test can
    // spot a double finish.
    finished_.push_back(transaction.transactionIdentifier);
    std::erase_if(unfinished_, [&](const Transaction &t) {
        return t.transactionIdentifier == transaction.transactionIdentifier;
    });
}

void FakeStoreKit::respond(std::size_t index, const ProductsResponse &response) {
    // Copied out first: the delegate may start another request from its callback, which can move
    // the vector's elements. An index that was never requested throws std::out_of_range.
    ProductsRequestDelegate *delegate = requests_.at(index).delegate;
    std::string name = "<SKProductsRequest: " + std::to_string(index) + ">";
    delegate->didReceiveResponse(response);
    delegate->requestDidFinish(name);
}

void FakeStoreKit::fail(std::size_t index, const StoreError &error) {
    requests_.at(index).delegate->requestDidFail(
        "<SKProductsRequest: " + std::to_string(index) + ">", error);
}

Transaction FakeStoreKit::make(const std::string &productIdentifier, TransactionState state,
                               std::optional<StoreError> error) {
    Transaction transaction;
    transaction.transactionIdentifier = std::to_string(nextId_++);
    transaction.productIdentifier = productIdentifier;
    transaction.state = state;
    transaction.error = std::move(error);
    transaction.date = 1.0e9;
    return transaction;
}

Transaction FakeStoreKit::hold(const std::string &productIdentifier, TransactionState state) {
    Transaction transaction = make(productIdentifier, state, std::nullopt);
    unfinished_.push_back(transaction);
    return transaction;
}

Transaction FakeStoreKit::update(const std::string &productIdentifier, TransactionState state,
                                 std::optional<StoreError> error) {
    Transaction transaction = make(productIdentifier, state, std::move(error));
    updateAll({transaction});
    return transaction;
}

void FakeStoreKit::updateAll(const std::vector<Transaction> &transactions) {
    for (const Transaction &t : transactions) {
        // A transaction is known by its id: one already queued is replaced in place, for example a
        // held one now reported as purchased, and a new id goes to the end.
        auto same = std::find_if(unfinished_.begin(), unfinished_.end(), [&](const Transaction &u) {
            return u.transactionIdentifier == t.transactionIdentifier;
        });
        if (same == unfinished_.end())
            unfinished_.push_back(t);
        else
            *same = t;
    }
    // Loops over a copy, since an observer may add or remove observers while it is being told.
    for (PaymentTransactionObserver *observer : std::vector(observers_))
        observer->updatedTransactions(transactions);
}

void FakeStoreKit::restoreFinished() {
    for (PaymentTransactionObserver *observer : std::vector(observers_))
        observer->restoreCompletedTransactionsFinished();
}

void FakeStoreKit::restoreFailed(const StoreError &error) {
    for (PaymentTransactionObserver *observer : std::vector(observers_))
        observer->restoreCompletedTransactionsFailed(error);
}

std::vector<bool> FakeStoreKit::storePayment(const Product &product) {
    std::vector<bool> answers;
    for (PaymentTransactionObserver *observer : std::vector(observers_))
        answers.push_back(observer->shouldAddStorePayment(product));
    return answers;
}

} // namespace trel::platform::store

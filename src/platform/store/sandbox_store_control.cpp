// What device control does to the sandbox's store: list its transactions, decide deferred
// purchases, promote a product as the App Store's product page does, clear the device's
// history.
#include "platform/application/system_screen.hpp"
#include "platform/clock/device_clock.hpp"
#include "platform/control/verbs.hpp"
#include "platform/events/events.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/store/store_rows.hpp"

namespace trel::platform::store {

using control::ControlError;
using sqlite::Statement;
using sqlite::Step;

nlohmann::json SandboxStoreKit::listTransactions() {
    return transactions_json(transaction_rows(*db_, Rows::All));
}

// Reads the row afresh, so callers report what is stored and not their own copy. Null when there
// is no such row.
nlohmann::json SandboxStoreKit::describe(const std::string &transactionId) {
    std::optional<TransactionRow> row = transaction_row(*db_, transactionId);
    return row ? transaction_json(*row) : nlohmann::json(nullptr);
}

// Takes down the question of one deferred purchase, if there is one. The map holds weak pointers,
// so a screen that is gone already just loses its entry. clear passes the map's own key as
// transactionId, so the argument must not be read after the erase.
void SandboxStoreKit::withdrawAskToBuy(const std::string &transactionId) {
    auto it = askScreens_.find(transactionId);
    if (it == askScreens_.end())
        return;
    std::shared_ptr<SystemScreen> screen = it->second.lock();
    askScreens_.erase(it);
    if (screen)
        screen->withdraw();
}

// Finds the transaction that approve and decline act on, or throws before anything has changed.
// The text is tried as a transaction identifier first, then as a product.
Transaction SandboxStoreKit::deferred(const std::string &transactionOrProduct) {
    if (std::optional<Transaction> t = find(transactionOrProduct)) {
        if (t->state != TransactionState::Deferred)
            throw ControlError("no deferred transaction " + transactionOrProduct + ": it is " +
                               transaction_state_name(t->state));
        return *t;
    }
    // A product: its newest deferred transaction, as a person who asked once means.
    Statement newest(*db_, "SELECT id FROM transactions WHERE product = ? AND state = ? "
                           "ORDER BY seq DESC LIMIT 1");
    newest.bindText(1, transactionOrProduct).bindInt64(2, stored_value(TransactionState::Deferred));
    if (newest.step() == Step::Row)
        if (std::optional<Transaction> t = find(newest.bytesAt(0)))
            return *t;
    // Tells a known product with nothing deferred from a text that is neither a product nor a
    // transaction.
    if (catalogue_.find(transactionOrProduct))
        throw ControlError("no deferred transaction of " + transactionOrProduct);
    throw ControlError("no deferred transaction " + transactionOrProduct);
}

// Reached from device control and from the approve button of the ask-to-buy screen. The question
// is withdrawn first, so it cannot be answered again for a transaction that is decided.
nlohmann::json SandboxStoreKit::approve(const std::string &transactionOrProduct) {
    Transaction t = deferred(transactionOrProduct);
    withdrawAskToBuy(t.transactionIdentifier);
    setState(t, TransactionState::Purchased);
    subscribe(t);
    deliver({t});
    return describe(t.transactionIdentifier);
}

// Takes the same path as approve, but ends in Failed, so there is no subscription to begin.
nlohmann::json SandboxStoreKit::decline(const std::string &transactionOrProduct) {
    Transaction t = deferred(transactionOrProduct);
    withdrawAskToBuy(t.transactionIdentifier);
    setState(t, TransactionState::Failed,
             StoreError{"SKErrorDomain", kErrorPaymentNotAllowed, "declined by the approver"});
    deliver({t});
    return describe(t.transactionIdentifier);
}

nlohmann::json SandboxStoreKit::promote(const std::string &productId) {
    const Product *product = catalogue_.find(productId);
    if (!product)
        throw ControlError("no product " + productId + " in the catalogue");
    if (observers_->empty())
        throw ControlError("no transaction observer is registered");
    bool goAhead = true;
    // The call stands left of the &&, so each observer is asked even after one has refused. The
    // loop runs over a copy, as an observer may register or remove one meanwhile.
    for (PaymentTransactionObserver *observer : std::vector(*observers_))
        goAhead = observer->shouldAddStorePayment(*product) && goAhead;
    nlohmann::json result = {{"product", productId}, {"observer_agreed", goAhead}};
    if (!goAhead)
        return result;
    // pay leaves the answer of the sheet to a later callback; the transaction described here is
    // usually still Purchasing.
    result["transaction"] = describe(pay(*product).transactionIdentifier);
    return result;
}

void SandboxStoreKit::clear() {
    // The timer goes before the rows it would act on. Only this device's tables are emptied: the
    // store account keeps its history.
    clock_.cancel(renewalTimer_);
    if (!db_->exec("DELETE FROM transactions") || !db_->exec("DELETE FROM reviews") ||
        !db_->exec("DELETE FROM subscriptions"))
        throw ControlError("could not clear: " + db_->describeError());
    // The deferred purchases are gone, and with them the questions their screens ask.
    while (!askScreens_.empty())
        withdrawAskToBuy(askScreens_.begin()->first);
    events::publish("store", "store", [] { return nlohmann::json{{"event", "cleared"}}; });
}

} // namespace trel::platform::store

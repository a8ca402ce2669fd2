// The App Store's hard cases, as device control brings them: a purchase refunded outside the
// game, a transaction deleted, an interrupted purchase and its resolution, and a renewal that
// fails to bill (billing retry, with a grace period or not) until its billing is recovered.
#include "platform/clock/device_clock.hpp"
#include "platform/control/verbs.hpp"
#include "platform/core/log.hpp"
#include "platform/events/events.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/store/store_account.hpp"
#include "platform/store/store_rows.hpp"

namespace trel::platform::store {

using control::ControlError;
using sqlite::Statement;
using sqlite::Step;

namespace {

constexpr double kDay = 86400.0;

// The callable moves fields out, so it can give the whole object only once.
void publish(const char *event, nlohmann::json fields) {
    events::publish("store", "store", [&] {
        fields["event"] = event;
        return std::move(fields);
    });
}

} // namespace

// The test session's lengths in real time: a grace period of 6 days for a weekly subscription
// and 16 for every other, a billing retry of 60 days. With every period shortened to N
// seconds, the grace period is N seconds and the retry 2N, as the session's fixed rates have it.
double SandboxStoreKit::gracePeriod(const Product &product) const {
    // With renewals every 30 seconds the grace period is 30. Otherwise "P1W" gives 6 * 86400 =
    // 518400 seconds, and any other period 16 * 86400 = 1382400.
    if (renewalEvery_)
        return *renewalEvery_;
    return (product.subscriptionPeriod == "P1W" ? 6 : 16) * kDay;
}

double SandboxStoreKit::retryPeriod(const Product &) const {
    // 60 seconds for renewals every 30, else 60 * 86400 = 5184000. In both cases the retry
    // outlasts the grace period.
    return renewalEvery_ ? 2 * *renewalEvery_ : 60 * kDay;
}

// Writes only the issue column; state and error are left to setState. A failed write is logged and
// the caller goes on.
void SandboxStoreKit::markIssue(const std::string &transactionId, int issue) {
    Statement update(*db_, "UPDATE transactions SET issue = ? WHERE id = ?");
    if (!update.bindInt64(1, issue).bindText(2, transactionId).run())
        log_plain("store: could not keep a transaction: %s", db_->describeError().c_str());
}

// Marks a purchase as refunded, either in this device's table or, when the row is not here, in the
// account's history. Every refusal is thrown before the first write.
nlohmann::json SandboxStoreKit::refund(const std::string &transactionId) {
    const double now = clock_.now();
    std::optional<TransactionRow> row = transaction_row(*db_, transactionId);
    if (!row) {
        // Bought on another device of the account: the account's history forgets it.
        if (account_ && account_->has(transactionId)) {
            // The account's copy carries its own refund mark, so a second refund is refused here
            // as it is below for a local row.
            for (const TransactionRow &kept : account_->purchases())
                if (kept.transaction.transactionIdentifier == transactionId && kept.refunded)
                    throw ControlError("transaction " + transactionId + " is refunded already");
            // The account holds the only record of this purchase, so a failed write is an error
            // for the caller and not just a log line.
            if (!account_->refund(transactionId, now))
                throw ControlError("could not refund: " + account_->describeError());
            publish("refunded", {{"id", transactionId}, {"account", true}});
            return {{"id", transactionId}, {"refunded", now}, {"account", true}};
        }
        throw ControlError("no transaction " + transactionId);
    }
    const Transaction &t = row->transaction;
    if (row->refunded)
        throw ControlError("transaction " + transactionId + " is refunded already");
    // A restored transaction has an identifier of its own; the message names the purchase behind
    // it. This comes before the general state check, which would give a less helpful answer.
    if (t.state == TransactionState::Restored)
        throw ControlError("transaction " + transactionId + " restores " +
                           t.originalTransactionIdentifier + ": refund that purchase");
    if (t.state != TransactionState::Purchased)
        throw ControlError("transaction " + transactionId + " is " +
                           transaction_state_name(t.state) + ": only a purchase is refunded");
    // The row stays, with the time of the refund. restorable reads that mark to leave out this
    // purchase and those that carry it as their original.
    Statement update(*db_, "UPDATE transactions SET refunded = ? WHERE id = ?");
    if (!update.bindInt64(1, stored_time(now)).bindText(2, transactionId).run())
        throw ControlError("could not refund: " + db_->describeError());
    if (account_)
        account_->refund(transactionId, now);
    // A refunded subscription is revoked: it ends now and renews no more.
    if (std::optional<SubscriptionRow> sub = subscription_row(*db_, t.productIdentifier);
        sub && sub->original == t.originalTransactionIdentifier && sub->renews) {
        // MIN never extends a subscription that has lapsed: refunded at 150, one that expires at
        // 200 ends at 150, while one that expired at 100 keeps 100. Clearing both limits takes it
        // out of billing retry as well.
        Statement end(*db_, "UPDATE subscriptions SET renews = 0, expires = MIN(expires, ?), "
                            "retry_until = NULL, grace_until = NULL WHERE product = ?");
        if (!end.bindInt64(1, stored_time(now)).bindText(2, t.productIdentifier).run())
            log_plain("store: could not keep a subscription: %s", db_->describeError().c_str());
        // Comes after the update, so that the timer is set from the changed row.
        armRenewal();
    }
    publish("refunded", {{"id", transactionId}, {"product", t.productIdentifier}});
    return describe(transactionId);
}

// Deletes a transaction together with those that name it as their original, such as renewals and
// restores, here and in the account.
nlohmann::json SandboxStoreKit::remove(const std::string &transactionId) {
    std::vector<std::string> gone;
    // The identifiers are collected before the delete, because afterwards nothing would tell which
    // rows went or which of them were deferred. ?1 is bound once and used twice.
    Statement family(*db_, "SELECT id, state FROM transactions WHERE id = ?1 OR original = ?1 "
                           "ORDER BY seq");
    family.bindText(1, transactionId);
    std::vector<std::string> deferredOnes;
    while (family.step() == Step::Row) {
        gone.push_back(family.bytesAt(0));
        if (family.int64At(1) == stored_value(TransactionState::Deferred))
            deferredOnes.push_back(family.bytesAt(0));
    }
    // Asked before the account's copy is removed, as the result reports it. A transaction known
    // only to the account is accepted, and "deleted" is then empty.
    const bool inAccount = account_ && account_->has(transactionId);
    if (gone.empty() && !inAccount)
        throw ControlError("no transaction " + transactionId);
    Statement erase(*db_, "DELETE FROM transactions WHERE id = ?1 OR original = ?1");
    if (!erase.bindText(1, transactionId).run())
        throw ControlError("could not delete: " + db_->describeError());
    // Deleting a subscription's original transaction deletes the subscription with it.
    Statement subscription(*db_, "DELETE FROM subscriptions WHERE original = ?");
    if (!subscription.bindText(1, transactionId).run())
        log_plain("store: could not forget a subscription: %s", db_->describeError().c_str());
    // The local rows are gone by now, so a failure here is logged and not thrown.
    if (account_ && !account_->remove(transactionId))
        log_plain("store: could not delete %s from the store account: %s", transactionId.c_str(),
                  account_->describeError().c_str());
    // Their rows no longer exist, so the questions on these screens have nothing left to decide.
    for (const std::string &id : deferredOnes)
        withdrawAskToBuy(id);
    armRenewal();
    publish("deleted", {{"id", transactionId}, {"deleted", gone}});
    return {{"deleted", gone}, {"account", inAccount}};
}

// Both limits count from the moment the paid period ended and not from now, so noticing the
// failure late does not lengthen them. With an expiry at 1000 and renewals every 30 seconds, grace
// lasts until 1030 and the retry until 1060.
void SandboxStoreKit::enterBillingRetry(const SubscriptionRow &sub, const Product &product) {
    // Stays empty when the catalogue grants no grace period. The row then holds NULL, and
    // recoverBilling starts the subscription again from the moment of recovery.
    std::optional<double> grace;
    if (catalogue_.settings.billingGracePeriod)
        grace = sub.expires + gracePeriod(product);
    const double until = sub.expires + retryPeriod(product);
    Statement update(*db_, "UPDATE subscriptions SET retry_until = ?, grace_until = ? WHERE "
                           "product = ?");
    update.bindInt64(1, stored_time(until));
    if (grace)
        update.bindInt64(2, stored_time(*grace));
    else
        update.bindNull(2);
    if (!update.bindText(3, sub.product).run())
        log_plain("store: could not keep a subscription: %s", db_->describeError().c_str());
    log_plain("store: the renewal of %s failed to bill: billing retry until %s%s%s",
              sub.product.c_str(), format_iso8601(until).c_str(),
              grace ? ", in force through a grace period until " : "",
              grace ? format_iso8601(*grace).c_str() : "");
    publish("billing-retry", {{"product", sub.product},
                              {"original", sub.original},
                              {"retry_until", until},
                              {"grace_until", grace ? nlohmann::json(*grace) : nullptr}});
}

// Closes the retries whose time is up. Only renews is cleared and retry_until stays in the row;
// the condition renews = 1 is what keeps a later call from ending the same retry twice.
void SandboxStoreKit::endRetries() {
    const double now = clock_.now();
    Statement due(*db_, "SELECT product FROM subscriptions WHERE renews = 1 AND retry_until IS "
                        "NOT NULL AND retry_until <= ?");
    due.bindInt64(1, stored_time(now));
    // The products are gathered first, so the updates run after the query has been read to its
    // end.
    std::vector<std::string> ended;
    while (due.step() == Step::Row)
        ended.push_back(due.bytesAt(0));
    for (const std::string &product : ended) {
        Statement update(*db_, "UPDATE subscriptions SET renews = 0 WHERE product = ?");
        if (!update.bindText(1, product).run())
            log_plain("store: could not keep a subscription: %s", db_->describeError().c_str());
        log_plain("store: the billing retry of %s ran out: the subscription has expired",
                  product.c_str());
        publish("billing-retry-ended", {{"product", product}});
    }
}

void SandboxStoreKit::recoverBilling(const SubscriptionRow &sub, const Product &product) {
    const double now = clock_.now();
    // Within the grace period the subscriber's days go on as paid: the renewal is the period
    // that began when billing failed. After it, the subscription starts again from now.
    const bool inGrace = sub.graceUntil && now < *sub.graceUntil;
    // With an expiry at 1000 and grace until 1030, recovery at 1010 starts the period at 1000, and
    // recovery at 1040 starts it at 1040. At exactly 1030 the grace is over.
    const double start = inGrace ? sub.expires : now;
    // Carries the subscription's original, so the renewal belongs to the same chain. As it is
    // created Purchased, create also shares it with the account.
    Transaction t = create(product, TransactionState::Purchased, sub.original, start);
    Statement update(*db_, "UPDATE subscriptions SET expires = ?, retry_until = NULL, grace_until "
                           "= NULL WHERE product = ?");
    // The new expiry is counted from the same start as the transaction's date. Without the two
    // NULLs, resolve would still find the subscription in retry.
    if (!update.bindInt64(1, stored_time(periodEnd(product, start))).bindText(2, sub.product).run())
        log_plain("store: could not keep a subscription: %s", db_->describeError().c_str());
    publish("billing-recovered",
            {{"product", sub.product}, {"id", t.transactionIdentifier}, {"in_grace", inGrace}});
    deliver({t});
    armRenewal();
}

// Buys the product of an interrupted purchase again. The failed transaction stays as it was, apart
// from its mark.
Transaction SandboxStoreKit::resolveInterrupted(const TransactionRow &row) {
    Product product;
    // A product that has left the catalogue can still be resolved: its identifier and kind come
    // from the row, the rest keeps its defaults.
    if (const Product *known = catalogue_.find(row.transaction.productIdentifier))
        product = *known;
    product.productIdentifier = row.transaction.productIdentifier;
    product.kind = row.kind;
    // Marked before the new purchase is made, so the same interruption is not found again by a
    // later resolve.
    markIssue(row.transaction.transactionIdentifier, static_cast<int>(PurchaseIssue::Resolved));
    // The player did what was asked outside the game: the purchase goes through, as a new
    // transaction that the observer gets in the queue.
    Transaction t = create(product, TransactionState::Purchased, ownedPurchase(product));
    // For a subscription, the purchase has to start its period, just as one that went through at
    // the sheet.
    subscribe(t);
    publish("resolved", {{"id", row.transaction.transactionIdentifier},
                         {"product", product.productIdentifier},
                         {"transaction", t.transactionIdentifier}});
    deliver({t});
    return t;
}

// Accepts a transaction or a product. A transaction identifier is tried first; for a product, a
// billing retry comes before an interrupted purchase. It throws when there is nothing to resolve.
nlohmann::json SandboxStoreKit::resolve(const std::string &what) {
    // Retries that have run out are closed first, so a subscription whose time is over cannot be
    // recovered.
    endRetries();
    auto retrying = [&](const std::string &product) -> std::optional<SubscriptionRow> {
        std::optional<SubscriptionRow> sub = subscription_row(*db_, product);
        // retryUntil alone is not enough, since it stays in the row after the retry has ended;
        // renews tells the two apart.
        if (sub && sub->renews && sub->retryUntil)
            return sub;
        return std::nullopt;
    };
    // The purchase that completes an interrupted one, with the one it resolves.
    auto completed = [&](const Transaction &t, const std::string &interrupted) {
        nlohmann::json out = describe(t.transactionIdentifier);
        out["resolves"] = interrupted;
        return out;
    };
    auto recover = [&](const SubscriptionRow &sub) -> nlohmann::json {
        // The catalogue's product is needed here, as its period decides the new expiry.
        const Product *product = catalogue_.find(sub.product);
        if (!product)
            throw ControlError("no product " + sub.product + " in the catalogue");
        recoverBilling(sub, *product);
        // The row is read again, because sub still holds the dates from before the recovery.
        return subscriptions_json({*subscription_row(*db_, sub.product)}, clock_.now()).at(0);
    };
    if (std::optional<TransactionRow> row = transaction_row(*db_, what)) {
        if (row->issue == PurchaseIssue::Interrupted)
            return completed(resolveInterrupted(*row), what);
        // The originals must match: a transaction of an earlier subscription to the same product
        // does not recover the present one.
        if (std::optional<SubscriptionRow> sub = retrying(row->transaction.productIdentifier);
            sub && sub->original == row->transaction.originalTransactionIdentifier)
            return recover(*sub);
        throw ControlError("transaction " + what +
                           " has no issue to resolve: it is not an "
                           "interrupted purchase nor of a subscription in billing retry");
    }
    const Product *product = catalogue_.find(what);
    if (!product)
        throw ControlError("no transaction or product " + what);
    if (std::optional<SubscriptionRow> sub = retrying(what))
        return recover(*sub);
    // The newest interrupted purchase of the product.
    Statement newest(*db_, "SELECT id FROM transactions WHERE product = ? AND issue = ? ORDER BY "
                           "seq DESC LIMIT 1");
    newest.bindText(1, what).bindInt64(2, stored_value(PurchaseIssue::Interrupted));
    if (newest.step() == Step::Row) {
        const std::string id = newest.bytesAt(0);
        return completed(resolveInterrupted(*transaction_row(*db_, id)), id);
    }
    // Only an auto-renewable product can be in billing retry, so only its message mentions it.
    if (product->kind == ProductKind::AutoRenewable)
        throw ControlError(what + " is not in billing retry and has no interrupted purchase");
    throw ControlError(what + " has no interrupted purchase to resolve");
}

} // namespace trel::platform::store

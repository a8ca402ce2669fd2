// Auto-renewable subscriptions of the sandbox's store: each renews at the end of its period of
// the device clock, one transaction per period; device control renews, cancels and expires.
#include <time.h>

#include <algorithm>

#include "platform/clock/device_clock.hpp"
#include "platform/control/verbs.hpp"
#include "platform/core/log.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/store/store_rows.hpp"

namespace trel::platform::store {

using control::ControlError;
using sqlite::Statement;
using sqlite::Step;

// Parses the count and unit by hand, then adds days as plain seconds but months and years through
// the UTC calendar. "P1W" gives start + 604800; "P1Y" is handled as 12 months. Anything with more
// than one unit, such as "P1M2D", yields nothing.
std::optional<double> period_end(double start, const std::string &period) {
    // P<n><unit> with D, W, M or Y, as the configuration files write them.
    if (period.size() < 3 || period[0] != 'P')
        return std::nullopt;
    int count = 0;
    std::size_t at = 1;
    // The bound on count keeps the int from overflowing: digits stop being read once it reaches
    // 10000, so it holds five at most. A longer number leaves a digit unread and is rejected
    // below, as "P123456D" is.
    while (at < period.size() && period[at] >= '0' && period[at] <= '9' && count < 10000)
        count = count * 10 + (period[at++] - '0');
    // Exactly one character, the unit, must remain after the digits. This also turns down a zero
    // count and a period without digits.
    if (count <= 0 || at + 1 != period.size())
        return std::nullopt;
    char unit = period[at];
    if (unit == 'D' || unit == 'W')
        return start + count * (unit == 'W' ? 7 : 1) * 86400.0;
    if (unit != 'M' && unit != 'Y')
        return std::nullopt;
    int months = unit == 'Y' ? count * 12 : count;
    // The calendar works in whole seconds; the fraction cut off here is added back to the result.
    auto whole = static_cast<time_t>(start);
    tm parts{};
    gmtime_r(&whole, &parts);
    int day = parts.tm_mday;
    parts.tm_mon += months;
    // The day is set to 1 before normalising, because timegm would carry 31 February over into
    // March and the month would be wrong.
    parts.tm_mday = 1;
    timegm(&parts); // normalises the month and year
    // The same day of the month, or the month's last day when it has fewer (31 Jan -> 28 Feb).
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year = parts.tm_year + 1900;
    // tm_mon is back within 0 to 11 after timegm, so it can index the table; February gains a day
    // in leap years. From 31 January 2024, "P1M" gives min(31, 28 + 1), so 29 February.
    int last = kDays[parts.tm_mon] +
               (parts.tm_mon == 1 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)));
    parts.tm_mday = std::min(day, last);
    return static_cast<double>(timegm(&parts)) + (start - static_cast<double>(whole));
}

// The fixed length set by device control wins over the product's own period. It applies when an
// end is next computed; ends already stored stay as they are.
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
    // "P1M" parses for sure, so the result can be dereferenced unchecked.
    return *period_end(start, "P1M");
}

// Ignores transactions that start no subscription, so callers need not check the kind or state.
// The first period runs from the transaction's date, not from the present moment, and the row is
// written as renewing.
void SandboxStoreKit::subscribe(const Transaction &t) {
    const Product *product = catalogue_.find(t.productIdentifier);
    if (!product || product->kind != ProductKind::AutoRenewable ||
        t.state != TransactionState::Purchased)
        return;
    Statement upsert(*db_, "INSERT OR REPLACE INTO subscriptions (product, original, expires, "
                           "renews) VALUES (?, ?, ?, 1)");
    upsert.bindText(1, t.productIdentifier)
        .bindText(2, t.originalTransactionIdentifier)
        .bindInt64(3, stored_time(periodEnd(*product, t.date)));
    if (!upsert.run())
        log_plain("store: could not keep a subscription: %s", db_->describeError().c_str());
    armRenewal();
}

nlohmann::json SandboxStoreKit::listSubscriptions() {
    return subscriptions_json(subscription_rows(*db_), clock_.now());
}

// Changes the end alone: whether the subscription renews and any billing retry stay as they were.
// A failed write is logged, not thrown.
void SandboxStoreKit::setExpires(const std::string &productId, double expires) {
    Statement update(*db_, "UPDATE subscriptions SET expires = ? WHERE product = ?");
    update.bindInt64(1, stored_time(expires)).bindText(2, productId);
    if (!update.run())
        log_plain("store: could not keep a subscription: %s", db_->describeError().c_str());
}

// Reads the clock once, so that all subscriptions are measured against the same moment, however
// long the catch-up takes.
void SandboxStoreKit::renewDue(bool deliverNow) {
    const double now = clock_.now();
    std::vector<Transaction> renewed;
    for (SubscriptionRow &sub : due_subscription_rows(*db_, now)) {
        const Product *product = catalogue_.find(sub.product);
        if (!product || product->kind != ProductKind::AutoRenewable)
            continue; // gone from the catalogue: it renews no more
        // The renewal fails to bill: no transaction, the subscription is in billing retry.
        if (catalogue_.settings.billingRetry) {
            // Skipping the loop below means that no transactions are made for the periods that
            // have passed.
            enterBillingRetry(sub, *product);
            continue;
        }
        // One transaction per period that began by now, dated at its start.
        while (sub.expires <= now) {
            // With an end at 1000, periods of 60 seconds and now at 1130, this makes transactions
            // dated 1000, 1060 and 1120, and the end becomes 1180. Each carries the subscription's
            // original transaction, which ties the renewals together.
            renewed.push_back(
                create(*product, TransactionState::Purchased, sub.original, sub.expires));
            // Counts from the previous end rather than from now, so periods follow each other
            // without gaps even when the device was off for several.
            sub.expires = periodEnd(*product, sub.expires);
        }
        setExpires(sub.product, sub.expires);
    }
    if (deliverNow && !renewed.empty())
        deliver(renewed);
    // Must come before arming: a retry that has run out would otherwise still be the earliest
    // entry and be armed again.
    endRetries();
    armRenewal();
}

// One timer serves all subscriptions, set for the earliest event, so it has to be armed anew after
// a change to the table. A subscription in billing retry is timed by the end of its retry, not by
// its period.
void SandboxStoreKit::armRenewal() {
    clock_.cancel(renewalTimer_);
    renewalTimer_ = 0;
    // The next renewal, or the end of the next billing retry, and which.
    Statement next(*db_, "SELECT product, t, retry FROM (SELECT product, expires AS t, 0 AS retry "
                         "FROM subscriptions WHERE renews = 1 AND retry_until IS NULL UNION ALL "
                         "SELECT product, retry_until, 1 FROM subscriptions WHERE renews = 1 AND "
                         "retry_until IS NOT NULL) ORDER BY t LIMIT 1");
    if (next.step() != Step::Row)
        return;
    const std::string product = next.bytesAt(0);
    renewalTimer_ = clock_.at(
        time_of_stored(next.int64At(1)),
        [this, alive = std::weak_ptr<bool>(alive_)] {
            // The clock may still hold this callback when the store is gone, so the object is
            // touched only while its alive token exists. renewDue then handles whatever is due,
            // not just the product named in the label, and arms the next timer.
            if (!alive.expired())
                renewDue(true);
        },
        "store",
        next.int64At(2) ? "the end of the billing retry of " + product
                        : "the renewal of " + product);
}

const Product &SandboxStoreKit::autoRenewable(const std::string &productId) {
    const Product *product = catalogue_.find(productId);
    if (!product)
        throw ControlError("no product " + productId + " in the catalogue");
    if (product->kind != ProductKind::AutoRenewable)
        throw ControlError(productId + " is not an auto-renewable subscription");
    return *product;
}

SubscriptionRow SandboxStoreKit::boughtSubscription(const std::string &productId) {
    // Checked first, so that an unknown or non-renewing product gets its own error instead of the
    // advice to buy it.
    autoRenewable(productId);
    std::optional<SubscriptionRow> sub = subscription_row(*db_, productId);
    if (!sub)
        throw ControlError(productId + " has no subscription on this device: buy it first");
    return *sub;
}

// What is left of the running period is dropped: a monthly subscription due on 20 March and
// renewed on 10 March next ends on 10 April.
void SandboxStoreKit::renew(const std::string &productId) {
    const Product &product = autoRenewable(productId);
    SubscriptionRow sub = boughtSubscription(productId);
    const double now = clock_.now();
    if (!sub.renews)
        throw ControlError(productId + (sub.expires <= now ? " has expired" : " is cancelled") +
                           ": it renews no more");
    // Refused because setExpires leaves the retry in place, and the timer would go on following it
    // instead of the new period.
    if (sub.retryUntil)
        throw ControlError(productId + " is in billing retry: store resolve " + productId +
                           " recovers its billing");
    Transaction t = create(product, TransactionState::Purchased, sub.original, now);
    setExpires(productId, periodEnd(product, now));
    deliver({t});
    armRenewal();
}

void SandboxStoreKit::expire(const std::string &productId) {
    SubscriptionRow sub = boughtSubscription(productId);
    const double now = clock_.now();
    // A cancelled subscription whose period still runs can be expired, and so can one in billing
    // retry, which still counts as renewing.
    if (!sub.renews && sub.expires <= now)
        throw ControlError(productId + " has expired already");
    Statement update(*db_, "UPDATE subscriptions SET renews = 0, expires = ?, retry_until = NULL, "
                           "grace_until = NULL WHERE product = ?");
    update.bindInt64(1, stored_time(now)).bindText(2, productId);
    if (!update.run())
        throw ControlError("could not expire: " + db_->describeError());
    armRenewal();
}

// Leaves the stored end untouched, so a running period lasts until then; without renewals it needs
// no timer.
void SandboxStoreKit::cancel(const std::string &productId) {
    SubscriptionRow sub = boughtSubscription(productId);
    if (!sub.renews)
        throw ControlError(productId + " renews no more already");
    // In billing retry the App Store stops trying: the subscription has expired.
    Statement update(*db_, "UPDATE subscriptions SET renews = 0, retry_until = NULL, grace_until "
                           "= NULL WHERE product = ?");
    update.bindText(1, productId);
    if (!update.run())
        throw ControlError("could not cancel: " + db_->describeError());
    // The timer may have been set for this subscription; arming again moves it to the next one, or
    // leaves none.
    armRenewal();
}

} // namespace trel::platform::store

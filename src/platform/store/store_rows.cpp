/*
 * Holds the shared row layer of the store's databases: schemas, conversions between stored and
 * live values, queries, and the JSON made from the rows. A query selects a fixed list of columns,
 * a reader such as row_at picks them up by position, and the *_json functions turn the results
 * into output. Columns, readers and stored_value must therefore change together. Most times are
 * kept as whole milliseconds and become seconds on reading; review dates are whole seconds.
 */
#include "platform/store/store_rows.hpp"

#include "platform/sqlite/database.hpp"
#include "platform/sqlite/statement.hpp"

namespace trel::platform::store {

using sqlite::Database;
using sqlite::Statement;
using sqlite::Step;

namespace {

// 31,536,000 seconds; leap days are not counted.
constexpr double kYear = 365.0 * 24 * 3600;

// Every column of a transaction, in the order row_at reads them; SQL is made of literals only,
// so the shared part is a literal too.
#define TREL_TRANSACTION_ROWS                                                                      \
    "SELECT id, product, kind, state, date, original, error_code, error_message, finished, "       \
    "refunded, issue FROM transactions"

// The numbers are positions in TREL_TRANSACTION_ROWS, so a column put in the middle there shifts
// all those after it. The statement must already stand on a row.
TransactionRow row_at(const Statement &select) {
    TransactionRow row;
    Transaction &t = row.transaction;
    t.transactionIdentifier = select.bytesAt(0);
    t.productIdentifier = select.bytesAt(1);
    row.kind = static_cast<ProductKind>(select.int64At(2));
    t.state = static_cast<TransactionState>(select.int64At(3));
    t.date = time_of_stored(select.int64At(4));
    t.originalTransactionIdentifier = select.bytesAt(5);
    // A null error_code means no error. The domain is not stored, so an error read back is in
    // SKErrorDomain whatever it was in when written.
    if (!select.isNull(6))
        t.error =
            StoreError{"SKErrorDomain", static_cast<int>(select.int64At(6)), select.bytesAt(7)};
    row.finished = select.int64At(8) != 0;
    if (!select.isNull(9))
        row.refunded = time_of_stored(select.int64At(9));
    std::int64_t issue = select.int64At(10);
    // Rows are written with the enum's own number, so Interrupted must stay 1 and Resolved 2 to be
    // read back as themselves. Other numbers read as None.
    row.issue = issue == 1   ? PurchaseIssue::Interrupted
                : issue == 2 ? PurchaseIssue::Resolved
                             : PurchaseIssue::None;
    return row;
}

// The last column is computed and not stored: a subscription counts as refunded once any
// transaction with the same original has a refund time.
#define TREL_SUBSCRIPTION_ROWS                                                                     \
    "SELECT product, original, expires, renews, retry_until, grace_until, EXISTS (SELECT 1 FROM "  \
    "transactions t WHERE t.original = subscriptions.original AND t.refunded IS NOT NULL) FROM "   \
    "subscriptions"

// Reads by position in TREL_SUBSCRIPTION_ROWS. Null retry and grace times stay unset, which
// subscription_state and the due query tell apart from a time that has passed.
SubscriptionRow subscription_at(const Statement &select) {
    SubscriptionRow row;
    row.product = select.bytesAt(0);
    row.original = select.bytesAt(1);
    row.expires = time_of_stored(select.int64At(2));
    row.renews = select.int64At(3) != 0;
    if (!select.isNull(4))
        row.retryUntil = time_of_stored(select.int64At(4));
    if (!select.isNull(5))
        row.graceUntil = time_of_stored(select.int64At(5));
    row.refunded = select.int64At(6) != 0;
    return row;
}

// `file` in `folder`, at `schema`.
std::unique_ptr<Database> open_file(const std::filesystem::path &folder, const char *file,
                                    const sqlite::Schema &schema, std::string *why) {
    // The error code is left unread, as a folder that could not be made shows up as a failure to
    // open the file.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return Database::open(folder / file, sqlite::Durability::PowerCut, schema, why);
}

// ---- transactions.sqlite ----

constexpr sqlite::Sql kTransactionsVersion1[] = {
    "CREATE TABLE IF NOT EXISTS transactions (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT "
    "NULL UNIQUE, product TEXT NOT NULL, kind INTEGER NOT NULL, state INTEGER NOT NULL, date REAL "
    "NOT NULL, original TEXT NOT NULL, error_code INTEGER, error_message TEXT, finished INTEGER "
    "NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS reviews (date REAL NOT NULL)",
    "CREATE TABLE IF NOT EXISTS subscriptions (product TEXT PRIMARY KEY, original TEXT NOT NULL, "
    "expires INTEGER NOT NULL, renews INTEGER NOT NULL)",
};

// Refunds, interrupted purchases and billing retry.
constexpr sqlite::Sql kTransactionsVersion2[] = {
    "ALTER TABLE transactions ADD COLUMN refunded INTEGER",
    "ALTER TABLE transactions ADD COLUMN issue INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE subscriptions ADD COLUMN retry_until INTEGER",
    "ALTER TABLE subscriptions ADD COLUMN grace_until INTEGER",
};

// The second step alters tables that the first creates, so the order matters. A new column needs a
// further step: CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so editing the first
// would not reach files already made.
constexpr sqlite::SchemaStep kTransactionsSteps[] = {
    {kTransactionsVersion1},
    {kTransactionsVersion2},
};

// ---- purchases.sqlite ----

// A taken row stays, so that a transaction delivered again is known and not given twice.
constexpr sqlite::Sql kPurchasesVersion1[] = {
    "CREATE TABLE IF NOT EXISTS skus (seq INTEGER PRIMARY KEY AUTOINCREMENT, transaction_id TEXT "
    "NOT NULL UNIQUE, list INTEGER NOT NULL, sku TEXT NOT NULL, taken INTEGER NOT NULL DEFAULT 0)",
};

constexpr sqlite::SchemaStep kPurchasesSteps[] = {
    {kPurchasesVersion1},
};

} // namespace

const sqlite::Schema kTransactionsSchema{kTransactionsSteps};
const sqlite::Schema kPurchasesSchema{kPurchasesSteps};

std::unique_ptr<Database> open_transactions_file(const std::filesystem::path &folder,
                                                 std::string *why) {
    return open_file(folder, kTransactionsFile, kTransactionsSchema, why);
}

std::unique_ptr<Database> open_purchases_file(const std::filesystem::path &folder,
                                              std::string *why) {
    return open_file(folder, kPurchasesFile, kPurchasesSchema, why);
}

// Cuts off, does not round: 12.3456 s becomes 12345, which reads back as 12.345. A time compared
// with a stored one should go through here too.
std::int64_t stored_time(double seconds) {
    return static_cast<std::int64_t>(seconds * 1000);
}

double time_of_stored(std::int64_t milliseconds) {
    return static_cast<double>(milliseconds) / 1000.0;
}

// The enum's number is what lies in the file, so reordering TransactionState would change the
// meaning of existing rows. The same holds for ProductKind and PurchaseIssue below.
std::int64_t stored_value(TransactionState state) {
    return static_cast<std::int64_t>(state);
}

std::int64_t stored_value(ProductKind kind) {
    return static_cast<std::int64_t>(kind);
}

// Written out instead of cast, so the file's 0 and 1 do not depend on the enum's order.
std::int64_t stored_value(SkuList list) {
    return list == SkuList::Restored ? 1 : 0;
}

std::int64_t stored_value(PurchaseIssue issue) {
    return static_cast<std::int64_t>(issue);
}

const char *transaction_state_name(TransactionState state) {
    switch (state) {
    case TransactionState::Purchasing:
        return "purchasing";
    case TransactionState::Purchased:
        return "purchased";
    case TransactionState::Failed:
        return "failed";
    case TransactionState::Restored:
        return "restored";
    case TransactionState::Deferred:
        return "deferred";
    }
    // Reached when a number from the file, cast to the enum, matches none of its values.
    return "unknown";
}

const char *product_kind_name(ProductKind kind) {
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

const char *sku_list_name(SkuList list) {
    return list == SkuList::Restored ? "restored" : "purchased";
}

// None gives an empty string; transaction_json leaves the key out in that case.
const char *purchase_issue_name(PurchaseIssue issue) {
    switch (issue) {
    case PurchaseIssue::Interrupted:
        return "interrupted";
    case PurchaseIssue::Resolved:
        return "resolved";
    case PurchaseIssue::None:
        break;
    }
    return "";
}

// Ordered by seq, the order of insertion, and not by date. The query is joined from literals by
// the preprocessor, which is why each choice is spelled out in full.
std::vector<TransactionRow> transaction_rows(Database &db, Rows which) {
    std::vector<TransactionRow> rows;
    Statement select(db, which == Rows::All ? sqlite::Sql(TREL_TRANSACTION_ROWS " ORDER BY seq")
                                            : sqlite::Sql(TREL_TRANSACTION_ROWS
                                                          " WHERE finished = 0 ORDER BY seq"));
    while (select.step() == Step::Row)
        rows.push_back(row_at(select));
    return rows;
}

std::optional<TransactionRow> transaction_row(Database &db, const std::string &transactionId) {
    Statement select(db, TREL_TRANSACTION_ROWS " WHERE id = ?");
    select.bindText(1, transactionId);
    // A failed query also ends here, so an empty result does not prove that the transaction is
    // missing.
    if (select.step() != Step::Row)
        return std::nullopt;
    return row_at(select);
}

// Only the error's message goes out, not its code or domain, and the key is absent when there is
// no error.
nlohmann::json transaction_json(const Transaction &t, bool finished) {
    nlohmann::json out = {{"id", t.transactionIdentifier},
                          {"product", t.productIdentifier},
                          {"state", transaction_state_name(t.state)},
                          {"date", t.date},
                          {"original", t.originalTransactionIdentifier},
                          {"finished", finished}};
    if (t.error)
        out["error"] = t.error->message;
    return out;
}

// Builds on the overload above and adds what only a stored row knows; refunded and issue appear
// only when set.
nlohmann::json transaction_json(const TransactionRow &row) {
    nlohmann::json out = transaction_json(row.transaction, row.finished);
    out["type"] = product_kind_name(row.kind);
    if (row.refunded)
        out["refunded"] = *row.refunded;
    if (row.issue != PurchaseIssue::None)
        out["issue"] = purchase_issue_name(row.issue);
    return out;
}

nlohmann::json transactions_json(const std::vector<TransactionRow> &rows) {
    // Made an array explicitly, so that no rows give [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const TransactionRow &row : rows)
        list.push_back(transaction_json(row));
    return list;
}

std::vector<SubscriptionRow> subscription_rows(Database &db) {
    std::vector<SubscriptionRow> rows;
    Statement select(db, TREL_SUBSCRIPTION_ROWS " ORDER BY product");
    while (select.step() == Step::Row)
        rows.push_back(subscription_at(select));
    return rows;
}

std::optional<SubscriptionRow> subscription_row(Database &db, const std::string &product) {
    Statement select(db, TREL_SUBSCRIPTION_ROWS " WHERE product = ?");
    select.bindText(1, product);
    if (select.step() != Step::Row)
        return std::nullopt;
    return subscription_at(select);
}

// Lists subscriptions whose period has ended and that should renew, the longest overdue first. The
// limit is inclusive: at now = 100.0 a row with expires 100000 is due. Rows with a retry time are
// left out, even when that time has passed.
std::vector<SubscriptionRow> due_subscription_rows(Database &db, double now) {
    std::vector<SubscriptionRow> rows;
    Statement select(db, TREL_SUBSCRIPTION_ROWS " WHERE renews = 1 AND retry_until IS NULL AND "
                                                "expires <= ? ORDER BY expires");
    select.bindInt64(1, stored_time(now));
    while (select.step() == Step::Row)
        rows.push_back(subscription_at(select));
    return rows;
}

// The order of the tests decides. Take a renewing row with expires 90, graceUntil 120 and
// retryUntil 160: at 100 it is "grace-period", at 130 "billing-retry", and at 160, no longer
// before the retry's end, it falls through to "expired", or "refunded" if it was.
const char *subscription_state(const SubscriptionRow &row, double now) {
    if (row.renews && row.retryUntil && *row.retryUntil > now)
        return row.graceUntil && *row.graceUntil > now ? "grace-period" : "billing-retry";
    // Does not look at expires, so a subscription past its period still says "renews" until its
    // renewal is dealt with.
    if (row.renews && !row.retryUntil)
        return "renews";
    if (row.refunded)
        return "refunded";
    // Reached when it no longer renews or its retry ran out: the period already paid for still
    // runs ("cancelled") or has ended.
    return row.expires > now ? "cancelled" : "expired";
}

nlohmann::json subscriptions_json(const std::vector<SubscriptionRow> &rows, double now) {
    nlohmann::json list = nlohmann::json::array();
    for (const SubscriptionRow &row : rows) {
        nlohmann::json sub = {{"product", row.product},
                              {"original", row.original},
                              {"expires", row.expires},
                              {"renews", row.renews},
                              {"state", subscription_state(row, now)}};
        // Absent keys mean that no retry or grace period was ever set on the row.
        if (row.retryUntil)
            sub["retry_until"] = *row.retryUntil;
        if (row.graceUntil)
            sub["grace_until"] = *row.graceUntil;
        list.push_back(std::move(sub));
    }
    return list;
}

// Stores whole seconds, not the milliseconds of stored_time; reviews_in_last_year compares in the
// same unit, so change both or neither.
bool note_review(Database &db, double now) {
    Statement insert(db, "INSERT INTO reviews (date) VALUES (?)");
    return insert.bindInt64(1, static_cast<std::int64_t>(now)).run();
}

// The limit is exclusive: at now = 31,536,100 the cut-off is 100, so a review at 100 is out and
// one at 101 counts. A failed query gives 0, the same as no reviews.
int reviews_in_last_year(Database &db, double now) {
    Statement count(db, "SELECT COUNT(*) FROM reviews WHERE date > ?");
    count.bindInt64(1, static_cast<std::int64_t>(now - kYear));
    return count.step() == Step::Row ? static_cast<int>(count.int64At(0)) : 0;
}

// Gives the rows not yet taken, in the order they were added. The list number is compared with
// stored_value so that reading follows writing; a number other than Restored's reads as Purchased.
std::vector<JournalEntry> waiting_rows(Database &db) {
    std::vector<JournalEntry> entries;
    Statement select(db, "SELECT list, sku FROM skus WHERE taken = 0 ORDER BY seq");
    while (select.step() == Step::Row)
        entries.push_back({select.int64At(0) == stored_value(SkuList::Restored)
                               ? SkuList::Restored
                               : SkuList::Purchased,
                           select.bytesAt(1)});
    return entries;
}

nlohmann::json waiting_json(const std::vector<JournalEntry> &entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const JournalEntry &entry : entries)
        list.push_back({{"product", entry.sku}, {"list", sku_list_name(entry.list)}});
    return list;
}

} // namespace trel::platform::store

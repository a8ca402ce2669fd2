/*
 * Keeps the purchase history of a store account in one SQLite file, through a connection that each
 * StoreAccount owns. Purchases are added, marked refunded or removed by transaction identifier,
 * and times go through stored_time and time_of_stored, as whole milliseconds in the file. Reading
 * is shared: account_purchases serves both an open account and read_store_account, which opens the
 * file for reading only.
 */
#include "platform/store/store_account.hpp"

#include "platform/sqlite/database.hpp"
#include "platform/sqlite/schema.hpp"
#include "platform/sqlite/statement.hpp"

namespace trel::platform::store {

namespace fs = std::filesystem;
using sqlite::Database;
using sqlite::Statement;
using sqlite::Step;

namespace {

// seq gives the order of arrival that the listing follows, whatever the dates say. A null refunded
// means not refunded.
constexpr sqlite::Sql kHistoryVersion1[] = {
    "CREATE TABLE IF NOT EXISTS purchases (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT "
    "NULL UNIQUE, product TEXT NOT NULL, kind INTEGER NOT NULL, date INTEGER NOT NULL, original "
    "TEXT NOT NULL, refunded INTEGER)",
};

constexpr sqlite::SchemaStep kHistorySteps[] = {
    {kHistoryVersion1},
};

} // namespace

const sqlite::Schema kAccountHistorySchema{kHistorySteps};

StoreAccount::StoreAccount(fs::path folder, std::unique_ptr<Database> db)
    : folder_(std::move(folder)), db_(std::move(db)) {}

StoreAccount::~StoreAccount() = default;

std::unique_ptr<StoreAccount> StoreAccount::open(const fs::path &folder, std::string *why) {
    std::error_code ec;
    // The result is not looked at here: without the folder the database cannot be opened, and that
    // error is the one reported.
    fs::create_directories(folder, ec);
    std::string error;
    // The reason is collected locally because `why` may be null.
    auto db = Database::open(folder / kAccountHistoryFile, sqlite::Durability::PowerCut,
                             kAccountHistorySchema, &error);
    if (!db) {
        if (why)
            *why = error;
        return nullptr;
    }
    return std::unique_ptr<StoreAccount>(new StoreAccount(folder, std::move(db)));
}

// Also true when the identifier was already there: the insert is ignored, and the old row keeps
// its date and any refund.
bool StoreAccount::add(const Transaction &t, ProductKind kind) {
    Statement insert(*db_, "INSERT OR IGNORE INTO purchases (id, product, kind, date, original) "
                           "VALUES (?, ?, ?, ?, ?)");
    return insert.bindText(1, t.transactionIdentifier)
        .bindText(2, t.productIdentifier)
        .bindInt64(3, stored_value(kind))
        .bindInt64(4, stored_time(t.date))
        .bindText(5, t.originalTransactionIdentifier)
        .run();
}

bool StoreAccount::has(const std::string &transactionId) {
    Statement select(*db_, "SELECT 1 FROM purchases WHERE id = ?");
    select.bindText(1, transactionId);
    return select.step() == Step::Row;
}

bool StoreAccount::refund(const std::string &transactionId, double when) {
    // Needed because an UPDATE that matches no row still succeeds, which would report a refund of
    // an unknown purchase.
    if (!has(transactionId))
        return false;
    Statement update(*db_, "UPDATE purchases SET refunded = ? WHERE id = ?");
    return update.bindInt64(1, stored_time(when)).bindText(2, transactionId).run();
}

bool StoreAccount::remove(const std::string &transactionId) {
    // ?1 stands twice but is bound once. With "A" as the original of "B" and "C", removing "A"
    // deletes all three, while removing "B" deletes just "B". Matching nothing is still a success.
    Statement erase(*db_, "DELETE FROM purchases WHERE id = ?1 OR original = ?1");
    return erase.bindText(1, transactionId).run();
}

std::vector<TransactionRow> StoreAccount::purchases() {
    return account_purchases(*db_);
}

std::string StoreAccount::describeError() const {
    return db_->describeError();
}

std::vector<TransactionRow> account_purchases(Database &db) {
    std::vector<TransactionRow> rows;
    Statement select(db, "SELECT id, product, kind, date, original, refunded FROM purchases "
                         "ORDER BY seq");
    while (select.step() == Step::Row) {
        TransactionRow row;
        row.transaction.transactionIdentifier = select.bytesAt(0);
        row.transaction.productIdentifier = select.bytesAt(1);
        row.kind = static_cast<ProductKind>(select.int64At(2));
        // The table has no columns for state or finished, so both are filled in with the values
        // that hold for every row kept here.
        row.transaction.state = TransactionState::Purchased;
        row.transaction.date = time_of_stored(select.int64At(3));
        row.transaction.originalTransactionIdentifier = select.bytesAt(4);
        row.finished = true;
        if (!select.isNull(5))
            row.refunded = time_of_stored(select.int64At(5));
        rows.push_back(std::move(row));
    }
    return rows;
}

nlohmann::json read_store_account(const fs::path &folder) {
    // Starts with an empty array, so the answer has the same shape when the history cannot be
    // opened.
    nlohmann::json out = {{"folder", folder.string()}, {"purchases", nlohmann::json::array()}};
    std::string error;
    if (auto db =
            Database::openForReading(folder / kAccountHistoryFile, kAccountHistorySchema, &error))
        out["purchases"] = transactions_json(account_purchases(*db));
    return out;
}

} // namespace trel::platform::store

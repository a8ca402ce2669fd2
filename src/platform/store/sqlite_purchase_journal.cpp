/*
 * Keeps the product identifiers of delivered transactions in SQLite until the game takes them. A
 * row goes in under its transaction's identifier, is listed while its taken flag is 0, and stays
 * as a marker once taken. Adding and taking publish the new waiting list, but only when a row
 * really changed. Both learn that from changes(), which must be asked on the same connection
 * before any other write.
 */
#include "platform/store/sqlite_purchase_journal.hpp"

#include "platform/events/events.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/store/store_rows.hpp"

namespace trel::platform::store {

using sqlite::Database;
using sqlite::Statement;
using sqlite::Step;

namespace {

// The identifiers waiting for the game, as the watchers see them after a change.
void publish_waiting(PurchaseJournal &journal) {
    events::publish("store", "store", [&] {
        return nlohmann::json{{"event", "waiting"}, {"waiting", waiting_json(journal.waiting())}};
    });
}

} // namespace

std::unique_ptr<SqlitePurchaseJournal>
SqlitePurchaseJournal::open(const std::filesystem::path &folder, std::string *why) {
    std::unique_ptr<Database> db = open_purchases_file(folder, why);
    if (!db)
        return nullptr;
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<SqlitePurchaseJournal>(new SqlitePurchaseJournal(std::move(db)));
}

SqlitePurchaseJournal::SqlitePurchaseJournal(std::unique_ptr<Database> db) : db_(std::move(db)) {}
SqlitePurchaseJournal::~SqlitePurchaseJournal() = default;

std::string SqlitePurchaseJournal::lastError() const {
    return db_->describeError();
}

std::vector<JournalEntry> SqlitePurchaseJournal::waiting() {
    return waiting_rows(*db_);
}

PurchaseJournal::Added SqlitePurchaseJournal::add(const std::string &transactionId, SkuList list,
                                                  const std::string &sku) {
    // transaction_id is unique, so a transaction delivered again inserts nothing and still runs
    // without an error.
    Statement insert(*db_,
                     "INSERT OR IGNORE INTO skus (transaction_id, list, sku) VALUES (?, ?, ?)");
    insert.bindText(1, transactionId).bindInt64(2, stored_value(list)).bindText(3, sku);
    if (!insert.run())
        return Added::Failed;
    Statement changed(*db_, "SELECT changes()");
    if (changed.step() != Step::Row)
        return Added::Failed;
    // Known covers a row already taken too, which is what stops a second delivery.
    if (changed.int64At(0) == 0)
        return Added::Known;
    publish_waiting(*this);
    return Added::New;
}

bool SqlitePurchaseJournal::takeAll() {
    if (!Statement(*db_, "UPDATE skus SET taken = 1 WHERE taken = 0").run())
        return false;
    // The game pops every frame: only a pop that took something is news.
    Statement changed(*db_, "SELECT changes()");
    if (changed.step() == Step::Row && changed.int64At(0) > 0)
        publish_waiting(*this);
    return true;
}

// Removes the taken rows as well, so a transaction seen before would count as new again. No event
// is published.
bool SqlitePurchaseJournal::clear() {
    return Statement(*db_, "DELETE FROM skus").run();
}

} // namespace trel::platform::store

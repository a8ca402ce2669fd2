/*
 * Keeps store transactions' product identifiers until the game takes them, once in SQLite and once
 * in a plain vector with the same answers. Each transaction id has at most one row with a taken
 * flag: add puts in a waiting row, takeAll flips the flag and leaves the row, and only clear
 * removes rows. The SQLite variant also publishes the waiting list after a change made by add or
 * takeAll.
 */
#include "platform/store/purchase_journal.hpp"

#include <algorithm>

#include "platform/events/events.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/sqlite/transaction.hpp"

namespace trel::platform::store {

using sqlite::Database;
using sqlite::Statement;
using sqlite::Step;

namespace {

// The identifiers waiting for the game, as the watchers see them after a change.
void publish_waiting(PurchaseJournal &journal) {
    // Reads the list back through waiting(), so it must run after the write it tells about.
    events::publish("store", "store", [&] {
        nlohmann::json list = nlohmann::json::array();
        for (const JournalEntry &entry : journal.waiting())
            list.push_back({{"product", entry.sku},
                            {"list", entry.list == SkuList::Restored ? "restored" : "purchased"}});
        return nlohmann::json{{"event", "waiting"}, {"waiting", std::move(list)}};
    });
}

} // namespace

std::unique_ptr<SqlitePurchaseJournal>
SqlitePurchaseJournal::open(const std::filesystem::path &folder, std::string *why) {
    std::error_code ec;
    // A failure to make the folder is left to the open below, which then fails and gives the
    // reason.
    std::filesystem::create_directories(folder, ec);
    std::string error;
    std::unique_ptr<Database> db =
        Database::open(folder / "purchases.sqlite", sqlite::Durability::PowerCut, &error);
    if (!db) {
        if (why)
            *why = error;
        return nullptr;
    }
    // A taken row stays, so that a transaction delivered again is known and not given twice.
    if (!db->exec("CREATE TABLE IF NOT EXISTS skus (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                  "transaction_id TEXT NOT NULL UNIQUE, list INTEGER NOT NULL, sku TEXT NOT NULL, "
                  "taken INTEGER NOT NULL DEFAULT 0)")) {
        if (why)
            *why = db->describeError();
        return nullptr;
    }
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<SqlitePurchaseJournal>(new SqlitePurchaseJournal(std::move(db)));
}

SqlitePurchaseJournal::SqlitePurchaseJournal(std::unique_ptr<Database> db) : db_(std::move(db)) {}
SqlitePurchaseJournal::~SqlitePurchaseJournal() = default;

std::string SqlitePurchaseJournal::lastError() const {
    return db_->describeError();
}

std::vector<JournalEntry> SqlitePurchaseJournal::waiting() {
    std::vector<JournalEntry> entries;
    // seq grows with each insert, so the order is that of arrival; list holds 1 for Restored and 0
    // for Purchased, as add writes it.
    Statement select(*db_, "SELECT list, sku FROM skus WHERE taken = 0 ORDER BY seq");
    while (select.step() == Step::Row)
        entries.push_back(
            {select.int64At(0) == 1 ? SkuList::Restored : SkuList::Purchased, select.bytesAt(1)});
    return entries;
}

PurchaseJournal::Added SqlitePurchaseJournal::add(const std::string &transactionId, SkuList list,
                                                  const std::string &sku) {
    // The UNIQUE transaction_id makes a repeated insert succeed without adding a row. changes()
    // then tells the cases apart: 1 for a new row, 0 for a known one.
    Statement insert(*db_,
                     "INSERT OR IGNORE INTO skus (transaction_id, list, sku) VALUES (?, ?, ?)");
    insert.bindText(1, transactionId)
        .bindInt64(2, list == SkuList::Restored ? 1 : 0)
        .bindText(3, sku);
    if (!insert.run())
        return Added::Failed;
    // changes() speaks of the last completed write on this connection, so no other write may come
    // in between.
    Statement changed(*db_, "SELECT changes()");
    if (changed.step() != Step::Row)
        return Added::Failed;
    if (changed.int64At(0) == 0)
        return Added::Known;
    publish_waiting(*this);
    return Added::New;
}

bool SqlitePurchaseJournal::takeAll() {
    if (!Statement(*db_, "UPDATE skus SET taken = 1 WHERE taken = 0").run())
        return false;
    // The game pops every frame: only a pop that took something is news.
    if (events::watched()) {
        Statement changed(*db_, "SELECT changes()");
        if (changed.step() == Step::Row && changed.int64At(0) > 0)
            publish_waiting(*this);
    }
    return true;
}

bool SqlitePurchaseJournal::clear() {
    // Taken rows go too, so a transaction delivered again after this counts as new.
    return Statement(*db_, "DELETE FROM skus").run();
}

std::vector<JournalEntry> MemoryPurchaseJournal::waiting() {
    std::vector<JournalEntry> entries;
    for (const Row &row : rows_)
        if (!row.taken)
            entries.push_back(row.entry);
    return entries;
}

PurchaseJournal::Added MemoryPurchaseJournal::add(const std::string &transactionId, SkuList list,
                                                  const std::string &sku) {
    if (failing_)
        return Added::Failed;
    // Taken rows match as well: a transaction added, taken and added again gives Known and does
    // not wait a second time.
    if (std::any_of(rows_.begin(), rows_.end(),
                    [&](const Row &row) { return row.transactionId == transactionId; }))
        return Added::Known;
    rows_.push_back({transactionId, {list, sku}, false});
    return Added::New;
}

bool MemoryPurchaseJournal::takeAll() {
    if (failing_)
        return false;
    for (Row &row : rows_)
        row.taken = true;
    return true;
}

bool MemoryPurchaseJournal::clear() {
    if (failing_)
        return false;
    rows_.clear();
    return true;
}

} // namespace trel::platform::store

/*
 * Keeps an account's entries in SQLite and numbers each change with a generation, so that a device
 * can ask for just the rows changed since the one it last saw. open() makes the folder, the
 * tables, the account id and the first generation. write() is a whole transaction of its own,
 * while the row and generation methods leave the transaction to the caller. Whoever changes a row
 * must give it the next generation and store that generation in the same transaction, or
 * changesSince() would pass over the change.
 */
#include "platform/cloudkv/cloud_account.hpp"

#include <chrono>
#include <system_error>

#include "platform/cloudkv/cloud_rows.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/random_id.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/sqlite/transaction.hpp"

namespace trel::platform {

namespace fs = std::filesystem;
using sqlite::Statement;
using sqlite::Step;

namespace {

// The index on version serves changesSince(), which selects and orders by it. The value column of
// meta has no type because it holds both the id, a text, and the generation, an integer.
constexpr sqlite::Sql kVersion1[] = {
    // kind NULL: the entry was removed.
    "CREATE TABLE IF NOT EXISTS entries(key TEXT PRIMARY KEY NOT NULL, kind INTEGER, "
    "value BLOB, stamp INTEGER NOT NULL, device TEXT NOT NULL, version INTEGER NOT NULL) "
    "WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS entries_by_version ON entries(version)",
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID",
};

constexpr sqlite::SchemaStep kSteps[] = {
    {kVersion1},
};

// Read from the system clock, so moving the device clock does not move the stamps.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An entry from the columns key, kind, value, stamp, device, version.
CloudAccountEntry entry_at(const Statement &s) {
    // Reads by position: every SELECT that feeds this must list its columns in that order.
    return CloudAccountEntry{s.bytesAt(0), cloud_value_at(s, 1, 2), s.int64At(3), s.bytesAt(4),
                             s.int64At(5)};
}

} // namespace

const sqlite::Schema kCloudAccountSchema{kSteps};

std::unique_ptr<CloudAccount> CloudAccount::open(const fs::path &folder, std::string *error) {
    std::error_code ec;
    // A folder that is there already is no error.
    fs::create_directories(folder, ec);
    if (ec) {
        if (error)
            *error = folder.string() + ": " + ec.message();
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot call it.
    auto account = std::unique_ptr<CloudAccount>(new CloudAccount());
    account->folder_ = folder;
    account->db_ = sqlite::Database::open(folder / "account.sqlite", sqlite::Durability::PowerCut,
                                          kCloudAccountSchema, error);
    if (!account->db_)
        return nullptr;
    sqlite::Database &db = *account->db_;
    sqlite::Transaction t(db);
    bool ok = t.begin();
    // OR IGNORE keeps the values of an account that exists: the new id is used only the first time
    // and dropped on later opens. One transaction covers both rows, so no account is left with an
    // id but no generation.
    ok = ok && Statement(db, "INSERT OR IGNORE INTO meta(name, value) VALUES('account_id', ?1)")
                   .bindText(1, sqlite::random_uuid())
                   .run();
    ok = ok && db.exec("INSERT OR IGNORE INTO meta(name, value) VALUES('generation', 0)");
    ok = ok && t.commit();
    if (ok) {
        // Read back because the stored id may be an older one than the id offered above.
        Statement s(db, "SELECT value FROM meta WHERE name = 'account_id'");
        ok = s.step() == Step::Row;
        if (ok)
            account->id_ = s.bytesAt(0);
    }
    if (!ok || account->id_.empty()) {
        if (error)
            *error = db.describeError();
        return nullptr;
    }
    return account;
}

CloudAccount::~CloudAccount() = default;

// Answers 0 both for a new account and for a failed read; readGeneration() tells the two apart.
std::int64_t CloudAccount::generation() {
    return readGeneration().value_or(0);
}

std::vector<CloudAccountEntry> CloudAccount::entries() {
    std::vector<CloudAccountEntry> out;
    Statement s(*db_, "SELECT key, kind, value, stamp, device, version FROM entries "
                      "WHERE kind IS NOT NULL ORDER BY key");
    while (s.step() == Step::Row)
        out.push_back(entry_at(s));
    return out;
}

bool CloudAccount::write(std::string_view key, std::optional<CloudValue> value,
                         std::string_view device, const CloudLimits &limits, std::string *error) {
    auto fail = [&](std::string why) {
        if (error)
            *error = std::move(why);
        return false;
    };
    // Checked before the transaction, so a bad key never touches the database.
    if (!cloud_key_usable(key, limits))
        return fail("the key is not UTF-8 or longer than the key limit");
    sqlite::Database &db = *db_;
    sqlite::Transaction t(db);
    if (!t.begin())
        return fail(db.error());
    // Generation, usage and old row are read inside the transaction that writes, so the limits are
    // judged on the state the write changes.
    std::optional<std::int64_t> gen = readGeneration();
    std::optional<CloudUsage> usage = gen ? this->usage() : std::nullopt;
    std::optional<CloudAccountEntry> before;
    if (!gen || !usage || !row(key, before))
        return fail(db.error());
    // A removed row counts as no previous value, in line with usage(), which leaves removed rows
    // out.
    const CloudValue *previous = before && before->value ? &*before->value : nullptr;
    // A removal skips the limits, so an account that is full can still be emptied.
    if (value && !usage->allows(key, previous, &*value, limits))
        return fail("the write would go over the store's limits");
    // Removing a key that has no row still stores a removed row and takes a new generation.
    CloudAccountEntry e{std::string(key), std::move(value), now_ns(), std::string(device),
                        *gen + 1};
    // With 500 stored and a clock that reads 480 or 500, the new stamp is 501.
    if (before && e.stamp <= before->stamp)
        e.stamp = before->stamp + 1; // the latest write, also against a fast clock elsewhere
    if (!put(e) || !setGeneration(*gen + 1) || !t.commit())
        return fail(db.error());
    return true;
}

bool CloudAccount::integrityOk() {
    return db_->integrityOk();
}

std::optional<std::int64_t> CloudAccount::readGeneration() {
    Statement s(*db_, "SELECT value FROM meta WHERE name = 'generation'");
    switch (s.step()) {
    case Step::Row:
        return s.int64At(0);
    case Step::Done:
        // A missing row is no SQLite error, so a reason is recorded here for callers that report
        // the database's error.
        db_->recordError("the account has no generation");
        return std::nullopt;
    case Step::Failed:
        break;
    }
    return std::nullopt;
}

bool CloudAccount::setGeneration(std::int64_t generation) {
    // Changes only a row that exists; open() has made sure of it.
    return Statement(*db_, "UPDATE meta SET value = ?1 WHERE name = 'generation'")
        .bindInt64(1, generation)
        .run();
}

std::optional<CloudUsage> CloudAccount::usage() {
    // The cast makes length() count the key's bytes and not its characters: "é" with a value of 3
    // bytes counts 5. The sum over no rows is NULL, which coalesce turns into 0.
    Statement s(*db_, "SELECT count(*), coalesce(sum(length(CAST(key AS BLOB)) + length(value)), "
                      "0) FROM entries WHERE kind IS NOT NULL");
    if (s.step() != Step::Row)
        return std::nullopt;
    CloudUsage u;
    u.keys = static_cast<std::size_t>(s.int64At(0));
    u.bytes = static_cast<std::size_t>(s.int64At(1));
    return u;
}

bool CloudAccount::row(std::string_view key, std::optional<CloudAccountEntry> &out) {
    Statement s(*db_, "SELECT key, kind, value, stamp, device, version FROM entries "
                      "WHERE key = ?1");
    s.bindText(1, key);
    // Finding no row is a success with `out` emptied; false means the read failed, and `out` is
    // then left as it was.
    switch (s.step()) {
    case Step::Row:
        out = entry_at(s);
        return true;
    case Step::Done:
        out.reset();
        return true;
    case Step::Failed:
        break;
    }
    return false;
}

bool CloudAccount::put(const CloudAccountEntry &e) {
    // One row per key: a later write replaces all the other columns, so the table holds the latest
    // state and no history.
    Statement s(*db_, "INSERT INTO entries(key, kind, value, stamp, device, version) "
                      "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(key) DO UPDATE SET "
                      "kind = excluded.kind, value = excluded.value, stamp = excluded.stamp, "
                      "device = excluded.device, version = excluded.version");
    s.bindText(1, e.key);
    bind_cloud_value(s, 2, 3, e.value);
    s.bindInt64(4, e.stamp).bindText(5, e.device).bindInt64(6, e.version);
    return s.run();
}

bool CloudAccount::changesSince(std::int64_t since, std::vector<CloudAccountEntry> &out) {
    // Strictly after `since`: 7 gives generations 8 and up. A key changed in 5 and again in 9
    // comes once, as 9. Rows are appended to `out`, and some may be there already when a later
    // step fails and the answer is false.
    Statement s(*db_, "SELECT key, kind, value, stamp, device, version FROM entries "
                      "WHERE version > ?1 ORDER BY version, key");
    s.bindInt64(1, since);
    Step step;
    while ((step = s.step()) == Step::Row)
        out.push_back(entry_at(s));
    return step == Step::Done;
}

} // namespace trel::platform

#include "platform/cloudkv/sqlite_cloud_kv.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace trel::platform {

namespace fs = std::filesystem;

namespace cloudkv_detail {

// One SQLite connection. Every statement is fixed text; values only ever go in as bound
// parameters.
class Db {
  public:
    static std::unique_ptr<Db> open(const fs::path &file, bool fullSync, std::string *error) {
        sqlite3 *handle = nullptr;
        int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
        if (rc != SQLITE_OK) {
            if (error)
                *error = file.string() + ": " + (handle ? sqlite3_errmsg(handle) : "out of memory");
            sqlite3_close(handle);
            return nullptr;
        }
        auto db = std::unique_ptr<Db>(new Db(handle));
        sqlite3_busy_timeout(handle, 10000);
        if (!db->exec("PRAGMA journal_mode=WAL") ||
            !db->exec(fullSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) {
            if (error)
                *error = file.string() + ": " + db->message();
            return nullptr;
        }
        return db;
    }
    ~Db() { sqlite3_close(handle_); }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    sqlite3 *handle() const { return handle_; }
    std::string message() const { return sqlite3_errmsg(handle_); }

    // Runs fixed SQL text (no parameters), reading and dropping any rows.
    bool exec(const char *sql) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(handle_, sql, -1, &stmt, nullptr) != SQLITE_OK)
            return false;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE;
    }

  private:
    explicit Db(sqlite3 *handle) : handle_(handle) {}
    sqlite3 *handle_;
};

} // namespace cloudkv_detail

using cloudkv_detail::Db;

namespace {

class Stmt {
  public:
    Stmt(Db &db, const char *sql) {
        if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK)
            stmt_ = nullptr;
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;

    Stmt &text(int i, std::string_view v) {
        if (stmt_)
            sqlite3_bind_text64(stmt_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8);
        return *this;
    }
    Stmt &blob(int i, std::string_view v) {
        if (stmt_)
            sqlite3_bind_blob64(stmt_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt &int64(int i, std::int64_t v) {
        if (stmt_)
            sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Stmt &null(int i) {
        if (stmt_)
            sqlite3_bind_null(stmt_, i);
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    bool run() { return step() == SQLITE_DONE; }

    bool isNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
    std::int64_t int64At(int i) const { return sqlite3_column_int64(stmt_, i); }
    std::string bytesAt(int i) const {
        const void *p = sqlite3_column_blob(stmt_, i);
        int n = sqlite3_column_bytes(stmt_, i);
        return p ? std::string(static_cast<const char *>(p), static_cast<std::size_t>(n))
                 : std::string();
    }

  private:
    sqlite3_stmt *stmt_ = nullptr;
};

// A transaction that rolls back unless committed.
class Txn {
  public:
    explicit Txn(Db &db) : db_(db) {}
    ~Txn() {
        if (active_)
            db_.exec("ROLLBACK");
    }
    bool begin(bool write = true) {
        active_ = db_.exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
        return active_;
    }
    bool commit() {
        if (!active_)
            return false;
        bool ok = db_.exec("COMMIT");
        if (!ok)
            return false; // still active: the destructor rolls back
        active_ = false;
        return true;
    }

  private:
    Db &db_;
    bool active_ = false;
};

std::string fresh_uuid() {
    std::random_device rd;
    unsigned char b[16];
    for (int i = 0; i < 16; i += 4) {
        unsigned v = rd();
        for (int j = 0; j < 4; ++j)
            b[i + j] = static_cast<unsigned char>(v >> (8 * j));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<CloudValue> value_from_row(const Stmt &s, int kindCol, int valueCol) {
    if (s.isNull(kindCol))
        return std::nullopt;
    return CloudValue{s.int64At(kindCol) == 0 ? CloudValue::Kind::String : CloudValue::Kind::Plist,
                      s.bytesAt(valueCol)};
}

// --- account (server copy) -----------------------------------------------------------------

const char *const kAccountSchema[] = {
    // kind NULL: the entry was removed; the row stays so other devices learn of the removal.
    "CREATE TABLE IF NOT EXISTS entries(key TEXT PRIMARY KEY NOT NULL, kind INTEGER, "
    "value BLOB, stamp INTEGER NOT NULL, device TEXT NOT NULL, version INTEGER NOT NULL) "
    "WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS entries_by_version ON entries(version)",
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID",
};

std::optional<std::int64_t> account_generation(Db &db) {
    Stmt s(db, "SELECT value FROM meta WHERE name = 'generation'");
    if (s.step() != SQLITE_ROW)
        return std::nullopt;
    return s.int64At(0);
}

bool set_account_generation(Db &db, std::int64_t generation) {
    return Stmt(db, "UPDATE meta SET value = ?1 WHERE name = 'generation'")
        .int64(1, generation)
        .run();
}

std::optional<CloudUsage> account_usage(Db &db) {
    Stmt s(db, "SELECT count(*), coalesce(sum(length(CAST(key AS BLOB)) + length(value)), 0) "
               "FROM entries WHERE kind IS NOT NULL");
    if (s.step() != SQLITE_ROW)
        return std::nullopt;
    CloudUsage u;
    u.keys = static_cast<std::size_t>(s.int64At(0));
    u.bytes = static_cast<std::size_t>(s.int64At(1));
    return u;
}

// Reads one row; false on a storage error.
bool account_row(Db &db, std::string_view key, std::optional<CloudAccountEntry> &out) {
    Stmt s(db, "SELECT kind, value, stamp, device, version FROM entries WHERE key = ?1");
    s.text(1, key);
    int rc = s.step();
    if (rc == SQLITE_DONE) {
        out.reset();
        return true;
    }
    if (rc != SQLITE_ROW)
        return false;
    out = CloudAccountEntry{std::string(key), value_from_row(s, 0, 1), s.int64At(2), s.bytesAt(3),
                            s.int64At(4)};
    return true;
}

bool account_put(Db &db, const CloudAccountEntry &e) {
    Stmt s(db, "INSERT INTO entries(key, kind, value, stamp, device, version) "
               "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(key) DO UPDATE SET "
               "kind = excluded.kind, value = excluded.value, stamp = excluded.stamp, "
               "device = excluded.device, version = excluded.version");
    s.text(1, e.key);
    if (e.value)
        s.int64(2, static_cast<int>(e.value->kind)).blob(3, e.value->bytes);
    else
        s.null(2).null(3);
    s.int64(4, e.stamp).text(5, e.device).int64(6, e.version);
    return s.run();
}

// Entries changed after generation `since` (removals included); false on a storage error.
bool account_changes(Db &db, std::int64_t since, std::vector<CloudAccountEntry> &out) {
    Stmt s(db, "SELECT key, kind, value, stamp, device, version FROM entries WHERE version > ?1 "
               "ORDER BY version, key");
    s.int64(1, since);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
        out.push_back(CloudAccountEntry{s.bytesAt(0), value_from_row(s, 1, 2), s.int64At(3),
                                        s.bytesAt(4), s.int64At(5)});
    return rc == SQLITE_DONE;
}

bool integrity_ok(Db &db) {
    Stmt s(db, "PRAGMA integrity_check");
    return s.step() == SQLITE_ROW && s.bytesAt(0) == "ok" && s.step() == SQLITE_DONE;
}

bool differs(const CloudValue *mine, const std::optional<CloudValue> &theirs) {
    if (!mine || !theirs)
        return (mine != nullptr) != theirs.has_value();
    return !(*mine == *theirs);
}

// --- device copy -----------------------------------------------------------------------------

const char *const kLocalSchema[] = {
    "CREATE TABLE IF NOT EXISTS entries(key TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, "
    "value BLOB NOT NULL) WITHOUT ROWID",
    // Local changes not yet taken to the account; the value is the entry's (or its absence).
    "CREATE TABLE IF NOT EXISTS pending(key TEXT PRIMARY KEY NOT NULL, seq INTEGER NOT NULL, "
    "stamp INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS state(name TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID",
};

std::optional<std::string> state_text(Db &db, std::string_view name) {
    Stmt s(db, "SELECT value FROM state WHERE name = ?1");
    s.text(1, name);
    if (s.step() != SQLITE_ROW || s.isNull(0))
        return std::nullopt;
    return s.bytesAt(0);
}

bool set_state(Db &db, std::string_view name, std::string_view value) {
    return Stmt(db, "INSERT INTO state(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE "
                    "SET value = excluded.value")
        .text(1, name)
        .text(2, value)
        .run();
}

bool set_state_int(Db &db, std::string_view name, std::int64_t value) {
    return Stmt(db, "INSERT INTO state(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE "
                    "SET value = excluded.value")
        .text(1, name)
        .int64(2, value)
        .run();
}

std::int64_t state_int(Db &db, std::string_view name) {
    Stmt s(db, "SELECT value FROM state WHERE name = ?1");
    s.text(1, name);
    return s.step() == SQLITE_ROW ? s.int64At(0) : 0;
}

bool local_put(Db &db, std::string_view key, const std::optional<CloudValue> &value) {
    if (!value)
        return Stmt(db, "DELETE FROM entries WHERE key = ?1").text(1, key).run();
    return Stmt(db, "INSERT INTO entries(key, kind, value) VALUES(?1, ?2, ?3) ON CONFLICT(key) "
                    "DO UPDATE SET kind = excluded.kind, value = excluded.value")
        .text(1, key)
        .int64(2, static_cast<int>(value->kind))
        .blob(3, value->bytes)
        .run();
}

} // namespace

// ---------------------------------------------------------------------------------------------

std::unique_ptr<CloudAccount> CloudAccount::open(const fs::path &folder, std::string *error) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        if (error)
            *error = folder.string() + ": " + ec.message();
        return nullptr;
    }
    auto account = std::unique_ptr<CloudAccount>(new CloudAccount());
    account->db_ = Db::open(folder / "account.sqlite", /*fullSync=*/true, error);
    if (!account->db_)
        return nullptr;
    Db &db = *account->db_;
    Txn t(db);
    bool ok = t.begin();
    for (const char *sql : kAccountSchema)
        ok = ok && db.exec(sql);
    ok = ok && Stmt(db, "INSERT OR IGNORE INTO meta(name, value) VALUES('account_id', ?1)")
                   .text(1, fresh_uuid())
                   .run();
    ok = ok && db.exec("INSERT OR IGNORE INTO meta(name, value) VALUES('generation', 0)");
    ok = ok && t.commit();
    if (ok) {
        Stmt s(db, "SELECT value FROM meta WHERE name = 'account_id'");
        ok = s.step() == SQLITE_ROW;
        if (ok)
            account->id_ = s.bytesAt(0);
    }
    if (!ok || account->id_.empty()) {
        if (error)
            *error = (folder / "account.sqlite").string() + ": " + db.message();
        return nullptr;
    }
    return account;
}

CloudAccount::~CloudAccount() = default;

std::int64_t CloudAccount::generation() {
    return account_generation(*db_).value_or(0);
}

std::vector<CloudAccountEntry> CloudAccount::entries() {
    std::vector<CloudAccountEntry> out;
    Stmt s(*db_, "SELECT key, kind, value, stamp, device, version FROM entries "
                 "WHERE kind IS NOT NULL ORDER BY key");
    while (s.step() == SQLITE_ROW)
        out.push_back(CloudAccountEntry{s.bytesAt(0), value_from_row(s, 1, 2), s.int64At(3),
                                        s.bytesAt(4), s.int64At(5)});
    return out;
}

bool CloudAccount::write(std::string_view key, std::optional<CloudValue> value,
                         std::string_view device, const CloudLimits &limits, std::string *error) {
    auto fail = [&](std::string why) {
        if (error)
            *error = std::move(why);
        return false;
    };
    if (!cloud_key_usable(key, limits))
        return fail("the key is not UTF-8 or longer than the key limit");
    Db &db = *db_;
    Txn t(db);
    if (!t.begin())
        return fail(db.message());
    std::optional<std::int64_t> gen = account_generation(db);
    std::optional<CloudUsage> usage = account_usage(db);
    std::optional<CloudAccountEntry> row;
    if (!gen || !usage || !account_row(db, key, row))
        return fail(db.message());
    const CloudValue *before = row && row->value ? &*row->value : nullptr;
    if (value && !usage->allows(key, before, &*value, limits))
        return fail("the write would go over the store's limits");
    CloudAccountEntry e{std::string(key), std::move(value), now_ns(), std::string(device),
                        *gen + 1};
    if (row && e.stamp <= row->stamp)
        e.stamp = row->stamp + 1; // the latest write, also against a fast clock elsewhere
    if (!account_put(db, e) || !set_account_generation(db, *gen + 1) || !t.commit())
        return fail(db.message());
    return true;
}

bool CloudAccount::integrityOk() {
    return integrity_ok(*db_);
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<SqliteCloudKeyValueStore>
SqliteCloudKeyValueStore::open(const std::optional<fs::path> &account,
                               const fs::path &deviceCloudFolder, SqliteCloudOptions options,
                               std::string *error) {
    auto store = std::unique_ptr<SqliteCloudKeyValueStore>(new SqliteCloudKeyValueStore());
    store->options_ = options;
    if (account) {
        store->account_ = CloudAccount::open(*account, error);
        if (!store->account_)
            return nullptr;
        store->accountFolder_ = *account;
    }
    fs::path folder = deviceCloudFolder / (store->account_ ? store->account_->id() : "no-account");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        if (error)
            *error = folder.string() + ": " + ec.message();
        return nullptr;
    }
    // One store per device copy: a second one would keep a second picture of the same copy.
    int lockFd = ::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0 || flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (lockFd >= 0)
            ::close(lockFd);
        if (error)
            *error = folder.string() + ": the device's cloud copy is open in another store";
        return nullptr;
    }
    store->lockFd_ = lockFd;
    store->localFile_ = folder / "local.sqlite";
    store->local_ = Db::open(store->localFile_, /*fullSync=*/false, error);
    if (!store->local_)
        return nullptr;
    Db &db = *store->local_;
    {
        Txn t(db);
        bool ok = t.begin();
        for (const char *sql : kLocalSchema)
            ok = ok && db.exec(sql);
        ok = ok && Stmt(db, "INSERT OR IGNORE INTO state(name, value) VALUES('device_id', ?1)")
                       .text(1, fresh_uuid())
                       .run();
        if (!ok || !t.commit()) {
            if (error)
                *error = store->localFile_.string() + ": " + db.message();
            return nullptr;
        }
    }
    store->deviceId_ = state_text(db, "device_id").value_or(std::string());
    store->cursor_.store(state_int(db, "cursor"));
    {
        Stmt s(db, "SELECT key, kind, value FROM entries");
        while (s.step() == SQLITE_ROW) {
            std::string key = s.bytesAt(0);
            CloudValue v{s.int64At(1) == 0 ? CloudValue::Kind::String : CloudValue::Kind::Plist,
                         s.bytesAt(2)};
            store->usage_.add(key, v);
            store->entries_.emplace(std::move(key), std::move(v));
        }
    }
    {
        Stmt s(db, "SELECT key, seq, stamp FROM pending");
        while (s.step() == SQLITE_ROW) {
            Pending p{s.int64At(1), s.int64At(2)};
            store->seq_ = std::max(store->seq_, p.seq);
            store->lastStamp_ = std::max(store->lastStamp_, p.stamp);
            store->pending_.emplace(s.bytesAt(0), p);
        }
    }
    store->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (store->wakeFd_ < 0) {
        if (error)
            *error = "eventfd: " + std::system_category().message(errno);
        return nullptr;
    }
    store->thread_ = std::thread([s = store.get()] { s->run(); });
    return store;
}

SqliteCloudKeyValueStore::~SqliteCloudKeyValueStore() {
    if (thread_.joinable()) {
        stopping_.store(true);
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    {
        std::lock_guard lock(outboxMutex_);
        outbox_.clear();
        delivering_ = false;
    }
    outboxIdle_.notify_all();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    local_.reset();
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

std::int64_t SqliteCloudKeyValueStore::nextStamp() {
    lastStamp_ = std::max(now_ns(), lastStamp_ + 1);
    return lastStamp_;
}

void SqliteCloudKeyValueStore::applyToMirror(const std::vector<LocalChange> &changes) {
    std::unique_lock lock(mirrorMutex_);
    for (const auto &[key, value] : changes) {
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            usage_.remove(key, it->second);
            if (value) {
                it->second = *value;
                usage_.add(key, *value);
            } else {
                entries_.erase(it);
            }
        } else if (value) {
            usage_.add(key, *value);
            entries_.emplace(key, *value);
        }
    }
}

bool SqliteCloudKeyValueStore::put(std::string_view key, std::optional<CloudValue> value) {
    if (!cloud_key_usable(key, options_.limits))
        return false;
    std::lock_guard lock(dbMutex_);
    auto it = entries_.find(key);
    const CloudValue *before = it == entries_.end() ? nullptr : &it->second;
    if (value && !usage_.allows(key, before, &*value, options_.limits))
        return false;
    if (!value && !before && !account_)
        return true;
    Db &db = *local_;
    Txn t(db);
    bool ok = t.begin() && local_put(db, key, value);
    Pending p;
    if (account_) {
        p = Pending{seq_ + 1, nextStamp()};
        ok = ok && Stmt(db, "INSERT INTO pending(key, seq, stamp) VALUES(?1, ?2, ?3) "
                            "ON CONFLICT(key) DO UPDATE SET seq = excluded.seq, "
                            "stamp = excluded.stamp")
                       .text(1, key)
                       .int64(2, p.seq)
                       .int64(3, p.stamp)
                       .run();
    }
    if (!ok || !t.commit())
        return false;
    if (account_) {
        seq_ = p.seq;
        pending_[std::string(key)] = p;
    }
    applyToMirror({{std::string(key), std::move(value)}});
    return true;
}

bool SqliteCloudKeyValueStore::setString(std::string_view key, std::string_view value) {
    return put(key, CloudValue::string(value));
}

bool SqliteCloudKeyValueStore::setObject(std::string_view key, plist_t value) {
    std::optional<CloudValue> v = CloudValue::from_plist(value);
    return v && put(key, std::move(v));
}

void SqliteCloudKeyValueStore::removeObjectForKey(std::string_view key) {
    put(key, std::nullopt);
}

std::optional<std::string> SqliteCloudKeyValueStore::stringForKey(std::string_view key) const {
    std::shared_lock lock(mirrorMutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.kind != CloudValue::Kind::String)
        return std::nullopt;
    return it->second.bytes;
}

Plist SqliteCloudKeyValueStore::objectForKey(std::string_view key) const {
    std::optional<CloudValue> copy;
    {
        std::shared_lock lock(mirrorMutex_);
        auto it = entries_.find(key);
        if (it == entries_.end())
            return nullptr;
        copy = it->second;
    }
    return copy->to_plist();
}

CloudSnapshot SqliteCloudKeyValueStore::dictionaryRepresentation() const {
    std::vector<std::pair<std::string, CloudValue>> copy;
    {
        std::shared_lock lock(mirrorMutex_);
        copy.assign(entries_.begin(), entries_.end());
    }
    CloudSnapshot out;
    out.reserve(copy.size());
    for (auto &[key, value] : copy)
        out.emplace_back(std::move(key), value.to_plist());
    return out;
}

bool SqliteCloudKeyValueStore::writeLocal(const std::vector<LocalChange> &changes,
                                          const std::vector<std::string> &pendingDone,
                                          std::int64_t cursor) {
    Db &db = *local_;
    for (const auto &[key, value] : changes)
        if (!local_put(db, key, value))
            return false;
    for (const std::string &key : pendingDone)
        if (!Stmt(db, "DELETE FROM pending WHERE key = ?1").text(1, key).run())
            return false;
    return set_state_int(db, "cursor", cursor);
}

bool SqliteCloudKeyValueStore::synchronize() {
    std::lock_guard lock(dbMutex_);
    if (!account_)
        return true; // nothing to exchange; every write is already in the device's copy
    Db &acc = *account_->db_;
    Txn at(acc);
    if (!at.begin())
        return false;
    std::optional<std::int64_t> gen = account_generation(acc);
    std::optional<CloudUsage> usage = account_usage(acc);
    if (!gen || !usage)
        return false;
    const std::int64_t newGen = *gen + 1;
    const std::int64_t cursorBefore = cursor_.load();
    bool wrote = false;

    std::vector<LocalChange> changes;
    std::vector<std::string> changedKeys, quotaKeys, pendingDone;

    // Local changes first, in the order they were made; the later write of a key wins.
    std::vector<std::pair<std::string, Pending>> order(pending_.begin(), pending_.end());
    std::sort(order.begin(), order.end(),
              [](const auto &a, const auto &b) { return a.second.seq < b.second.seq; });
    for (const auto &[key, p] : order) {
        std::optional<CloudAccountEntry> row;
        if (!account_row(acc, key, row))
            return false;
        auto it = entries_.find(key);
        const CloudValue *mine = it == entries_.end() ? nullptr : &it->second;
        const CloudValue *theirs = row && row->value ? &*row->value : nullptr;
        bool wins =
            !row || p.stamp > row->stamp || (p.stamp == row->stamp && deviceId_ > row->device);
        if (wins && mine && !usage->allows(key, theirs, mine, options_.limits)) {
            // The account is full: the write is not applied and the device gets the
            // account's value back.
            changes.emplace_back(key, row ? row->value : std::nullopt);
            quotaKeys.push_back(key);
        } else if (wins && (mine || theirs)) {
            CloudAccountEntry e{key, mine ? std::optional<CloudValue>(*mine) : std::nullopt,
                                p.stamp, deviceId_, newGen};
            if (!account_put(acc, e))
                return false;
            if (theirs)
                usage->remove(key, *theirs);
            if (mine)
                usage->add(key, *mine);
            wrote = true;
        } else if (!wins && differs(mine, row->value)) {
            changes.emplace_back(key, row->value);
            changedKeys.push_back(key);
        }
        pendingDone.push_back(key);
    }

    // Then what other devices wrote since the last look.
    std::vector<CloudAccountEntry> rows;
    if (!account_changes(acc, cursorBefore, rows))
        return false;
    for (CloudAccountEntry &row : rows) {
        if (pending_.count(row.key))
            continue; // settled above
        auto it = entries_.find(row.key);
        if (differs(it == entries_.end() ? nullptr : &it->second, row.value)) {
            changedKeys.push_back(row.key);
            changes.emplace_back(std::move(row.key), std::move(row.value));
        }
    }
    const std::int64_t cursor = wrote ? newGen : *gen;
    if (wrote && !set_account_generation(acc, newGen))
        return false;

    // The account commits before the device's copy: a crash between the two leaves the
    // changes pending, and sending them again changes nothing (same write times).
    Db &db = *local_;
    db.exec("PRAGMA synchronous=FULL");
    bool ok;
    {
        Txn lt(db);
        ok = lt.begin() && writeLocal(changes, pendingDone, cursor) && at.commit() && lt.commit();
    }
    db.exec("PRAGMA synchronous=NORMAL");
    if (!ok)
        return false;

    cursor_.store(cursor);
    for (const std::string &key : pendingDone)
        pending_.erase(key);
    applyToMirror(changes);
    if (!changedKeys.empty())
        post({cursorBefore == 0 ? CloudChangeReason::InitialSyncChange
                                : CloudChangeReason::ServerChange,
              std::move(changedKeys)});
    if (!quotaKeys.empty())
        post({CloudChangeReason::QuotaViolationChange, std::move(quotaKeys)});
    return true;
}

void SqliteCloudKeyValueStore::pullFromAccount() {
    std::lock_guard lock(dbMutex_);
    if (!account_)
        return;
    Db &acc = *account_->db_;
    Txn rt(acc);
    if (!rt.begin(/*write=*/false))
        return;
    const std::int64_t cursorBefore = cursor_.load();
    std::optional<std::int64_t> gen = account_generation(acc);
    if (!gen || *gen <= cursorBefore)
        return;
    std::vector<CloudAccountEntry> rows;
    if (!account_changes(acc, cursorBefore, rows))
        return;
    std::vector<LocalChange> changes;
    std::vector<std::string> changedKeys;
    for (CloudAccountEntry &row : rows) {
        if (pending_.count(row.key))
            continue; // the device's own change stands until the next synchronize()
        auto it = entries_.find(row.key);
        if (differs(it == entries_.end() ? nullptr : &it->second, row.value)) {
            changedKeys.push_back(row.key);
            changes.emplace_back(std::move(row.key), std::move(row.value));
        }
    }
    Txn lt(*local_);
    if (!lt.begin() || !writeLocal(changes, {}, *gen) || !lt.commit())
        return;
    cursor_.store(*gen);
    applyToMirror(changes);
    if (!changedKeys.empty())
        post({cursorBefore == 0 ? CloudChangeReason::InitialSyncChange
                                : CloudChangeReason::ServerChange,
              std::move(changedKeys)});
}

std::optional<std::string> SqliteCloudKeyValueStore::deviceNote(std::string_view name) const {
    std::lock_guard lock(dbMutex_);
    return state_text(*local_, std::string("note:").append(name));
}

bool SqliteCloudKeyValueStore::setDeviceNote(std::string_view name, std::string_view value) {
    std::lock_guard lock(dbMutex_);
    return set_state(*local_, std::string("note:").append(name), value);
}

bool SqliteCloudKeyValueStore::integrityOk() {
    std::lock_guard lock(dbMutex_);
    return integrity_ok(*local_) && (!account_ || integrity_ok(*account_->db_));
}

// --- notifications ---------------------------------------------------------------------------

std::uint64_t SqliteCloudKeyValueStore::addObserver(CloudChangeObserver observer) {
    std::lock_guard lock(observersMutex_);
    std::uint64_t token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void SqliteCloudKeyValueStore::removeObserver(std::uint64_t token) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(token);
}

void SqliteCloudKeyValueStore::post(CloudExternalChange change) {
    {
        std::lock_guard lock(outboxMutex_);
        outbox_.push_back(std::move(change));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void SqliteCloudKeyValueStore::flushNotifications() {
    std::unique_lock lock(outboxMutex_);
    outboxIdle_.wait(lock,
                     [this] { return (outbox_.empty() && !delivering_) || stopping_.load(); });
}

void SqliteCloudKeyValueStore::deliver() {
    for (;;) {
        CloudExternalChange change;
        {
            std::lock_guard lock(outboxMutex_);
            if (outbox_.empty() || stopping_.load()) {
                delivering_ = false;
                outboxIdle_.notify_all();
                return;
            }
            change = std::move(outbox_.front());
            outbox_.pop_front();
            delivering_ = true;
        }
        std::lock_guard lock(observersMutex_);
        for (auto &[token, observer] : observers_) {
            try {
                observer(change);
            } catch (...) {
                // An observer's failure is its own; the others still hear of the change.
            }
        }
    }
}

void SqliteCloudKeyValueStore::run() {
    const bool watching = options_.watch && account_;
    int inotifyFd = -1;
    if (watching) {
        inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Commits write the account's WAL file; a missing watch only leaves the polling.
        if (inotifyFd >= 0 &&
            inotify_add_watch(inotifyFd, accountFolder_.c_str(),
                              IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
            ::close(inotifyFd);
            inotifyFd = -1;
        }
    }
    bool look = watching;
    // A file event can come before the commit that caused it shows in the WAL index, so a
    // look after an event is followed by one more a moment later.
    bool lookAgain = false;
    while (!stopping_.load()) {
        if (look)
            pullFromAccount();
        deliver();
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
        int timeout = !watching   ? -1
                      : lookAgain ? 25
                                  : static_cast<int>(options_.pollInterval.count());
        int n = ::poll(fds, inotifyFd >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno != EINTR)
            break;
        char buf[4096];
        if (n > 0 && (fds[0].revents & POLLIN))
            while (::read(wakeFd_, buf, sizeof(std::uint64_t)) > 0) {
            }
        bool fileEvent = false;
        if (n > 0 && inotifyFd >= 0 && (fds[1].revents & POLLIN))
            while (::read(inotifyFd, buf, sizeof buf) > 0)
                fileEvent = true;
        look = watching && (n == 0 || fileEvent);
        lookAgain = fileEvent;
    }
    if (inotifyFd >= 0)
        ::close(inotifyFd);
}

} // namespace trel::platform

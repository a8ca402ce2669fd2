/*
 * Keeps a device's key-value entries in a local SQLite file with a copy in memory, and exchanges
 * them with an account database that devices share. A write commits to the local file together
 * with a pending record and then reaches the mirror. An exchange settles the pending records
 * against the account by stamp, takes in what changed since the cursor and moves the cursor on.
 * Exchanges run from synchronize() or on the watcher's thread, under dbMutex_ in both cases; reads
 * of entries take only mirrorMutex_ and so do not wait for database work.
 */
#include "platform/cloudkv/sqlite_cloud_kv.hpp"

#include <algorithm>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/clock/device_clock.hpp"
#include "platform/cloudkv/cloud_rows.hpp"
#include "platform/cloudkv/folder_watcher.hpp"
#include "platform/core/log.hpp"
#include "platform/core/text_escape.hpp"
#include "platform/events/events.hpp"
#include "platform/network/network.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/random_id.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/sqlite/transaction.hpp"

namespace trel::platform {

namespace fs = std::filesystem;
using sqlite::Database;
using sqlite::Statement;
using sqlite::Step;
using sqlite::Transaction;

// What one look at the account brings to the device.
struct SqliteCloudKeyValueStore::Intake {
    // An absent value removes the key. settlePending() and takeRemote() fill these lists,
    // writeLocal() stores them, and apply() moves the key lists out, so apply() has to come last.
    std::vector<LocalChange> changes;     // for the device's copy
    std::vector<std::string> changedKeys; // other devices' changes, for the notification
    std::vector<std::string> quotaKeys;   // local writes that the account refused
    // Settled means decided, not accepted: changes that lost or were refused are listed here too.
    std::vector<std::string> settled;     // pending changes that are settled now
};

namespace {

// --- the device's copy (local.sqlite) ------------------------------------------------------

constexpr sqlite::Sql kLocalVersion1[] = {
    "CREATE TABLE IF NOT EXISTS entries(key TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, "
    "value BLOB NOT NULL) WITHOUT ROWID",
    // Local changes not yet taken to the account; the value is the entry's (or its absence).
    "CREATE TABLE IF NOT EXISTS pending(key TEXT PRIMARY KEY NOT NULL, seq INTEGER NOT NULL, "
    "stamp INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS state(name TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID",
};

constexpr sqlite::SchemaStep kLocalSteps[] = {
    {kLocalVersion1},
};

std::optional<std::string> state_text(Database &db, std::string_view name) {
    Statement s(db, "SELECT value FROM state WHERE name = ?1");
    s.bindText(1, name);
    // A missing row and a stored NULL both read as nothing.
    if (s.step() != Step::Row || s.isNull(0))
        return std::nullopt;
    return s.bytesAt(0);
}

// A missing row reads as 0. For the cursor that means nothing was taken in yet, which
// reason_after() relies on.
std::int64_t state_int(Database &db, std::string_view name) {
    Statement s(db, "SELECT value FROM state WHERE name = ?1");
    s.bindText(1, name);
    return s.step() == Step::Row ? s.int64At(0) : 0;
}

bool set_state(Database &db, std::string_view name, std::string_view value) {
    return Statement(db, "INSERT INTO state(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO "
                         "UPDATE SET value = excluded.value")
        .bindText(1, name)
        .bindText(2, value)
        .run();
}

bool set_state_int(Database &db, std::string_view name, std::int64_t value) {
    return Statement(db, "INSERT INTO state(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO "
                         "UPDATE SET value = excluded.value")
        .bindText(1, name)
        .bindInt64(2, value)
        .run();
}

bool local_put(Database &db, std::string_view key, const std::optional<CloudValue> &value) {
    // An absent value is a removal; in SQL, deleting a key that has no row is no error.
    if (!value)
        return Statement(db, "DELETE FROM entries WHERE key = ?1").bindText(1, key).run();
    Statement s(db, "INSERT INTO entries(key, kind, value) VALUES(?1, ?2, ?3) ON CONFLICT(key) "
                    "DO UPDATE SET kind = excluded.kind, value = excluded.value");
    s.bindText(1, key);
    bind_cloud_value(s, 2, 3, value);
    return s.run();
}

// Changes are stamped with the device's clock, as a device stamps them with its date.
std::int64_t now_ns() {
    // Seconds become whole nanoseconds: 1.5 gives 1500000000. Repeated or smaller results are
    // possible when the clock stands still or is set back; nextStamp() absorbs both.
    return static_cast<std::int64_t>(device_clock().now() * 1e9);
}

// Two absent values are equal, and an absent one differs from any present one. Callers use this to
// keep changes without effect out of the notification.
bool differs(const CloudValue *mine, const std::optional<CloudValue> &theirs) {
    if (!mine || !theirs)
        return (mine != nullptr) != theirs.has_value();
    return !(*mine == *theirs);
}

// A cursor of 0 before the exchange marks the first intake from the account; with a cursor of 7
// the same keys are reported as a server change.
CloudChangeReason reason_after(std::int64_t cursorBefore) {
    return cursorBefore == 0 ? CloudChangeReason::InitialSyncChange
                             : CloudChangeReason::ServerChange;
}

// The device's copy commits a synchronisation with synchronous=FULL, plain writes with NORMAL.
class PowerCutDurable {
  public:
    explicit PowerCutDurable(Database &db) : db_(db) {
        db_.setDurability(sqlite::Durability::PowerCut);
    }
    ~PowerCutDurable() { db_.setDurability(sqlite::Durability::ProcessKill); }
    PowerCutDurable(const PowerCutDurable &) = delete;
    PowerCutDurable &operator=(const PowerCutDurable &) = delete;

  private:
    Database &db_;
};

} // namespace

const sqlite::Schema kCloudDeviceCopySchema{kLocalSteps};

// --- opening -----------------------------------------------------------------------------------

std::unique_ptr<SqliteCloudKeyValueStore>
SqliteCloudKeyValueStore::open(const std::optional<fs::path> &account,
                               const fs::path &deviceCloudFolder, SqliteCloudOptions options,
                               std::string *error) {
    // The store is filled in step by step, and each early return destroys it half built. The
    // destructor therefore has to cope with members that were never set.
    auto store = std::unique_ptr<SqliteCloudKeyValueStore>(new SqliteCloudKeyValueStore());
    store->options_ = options;
    if (account) {
        store->account_ = CloudAccount::open(*account, error);
        if (!store->account_)
            return nullptr;
    }
    // Each account id has its own copy on the device, so switching accounts does not mix entries,
    // and a signed-out device has a separate one as well.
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
    // flock() belongs to the open file, not to the process, so a second store in the same process
    // is refused too. The kernel drops the lock when the descriptor is closed or the process dies,
    // so a leftover lock file does no harm.
    if (lockFd < 0 || flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (lockFd >= 0)
            ::close(lockFd);
        if (error)
            *error = folder.string() + ": the device's cloud copy is open in another store";
        return nullptr;
    }
    // From here on the destructor closes the descriptor; until this point each failure path has to
    // do it.
    store->lockFd_ = lockFd;
    store->localFile_ = folder / "local.sqlite";
    store->local_ = Database::open(store->localFile_, sqlite::Durability::ProcessKill,
                                   kCloudDeviceCopySchema, error);
    if (!store->local_)
        return nullptr;
    Database &db = *store->local_;
    {
        Transaction t(db);
        bool ok = t.begin();
        // OR IGNORE keeps the id from the first opening, and the fresh random one counts only in a
        // new copy. The id must stay the same because settlePending() breaks ties with it and
        // marks account rows with it.
        ok = ok && Statement(db, "INSERT OR IGNORE INTO state(name, value) "
                                 "VALUES('device_id', ?1)")
                       .bindText(1, sqlite::random_uuid())
                       .run();
        if (!ok || !t.commit()) {
            if (error)
                *error = db.describeError();
            return nullptr;
        }
    }
    store->deviceId_ = state_text(db, "device_id").value_or(std::string());
    store->cursor_.store(state_int(db, "cursor"));
    read_cloud_entries(db, store->entries_);
    {
        Statement s(db, "SELECT key, seq, stamp FROM pending");
        while (s.step() == Step::Row) {
            Pending p{s.int64At(1), s.int64At(2)};
            // Both counters continue above the largest waiting record, so a write after a restart
            // cannot sort before one made earlier: with pending seq 4 and 9, the next write gets
            // 10.
            store->seq_ = std::max(store->seq_, p.seq);
            store->lastStamp_ = std::max(store->lastStamp_, p.stamp);
            store->pending_.emplace(s.bytesAt(0), p);
        }
    }
    // Made before the watcher, whose thread looks at once and may already have something to post.
    store->notifications_ = std::make_unique<CloudNotificationThread>(store->observers_);
    if (options.watch && store->account_) {
        // The raw pointer stays good because moving the unique_ptr does not move the store, and
        // the destructor ends the watcher before the members that a pull uses.
        store->watcher_ = FolderWatcher::start(
            *account, options.pollInterval, [s = store.get()] { s->pullFromAccount(); }, error);
        if (!store->watcher_)
            return nullptr;
        // Back online, what waited goes at once rather than at the next look.
        store->networkObserver_ =
            add_device_network_observer([w = store->watcher_.get()](bool online) {
                if (online)
                    w->lookSoon();
            });
    }
    return store;
}

SqliteCloudKeyValueStore::~SqliteCloudKeyValueStore() {
    // The order matters. The network observer holds a raw pointer to the watcher, so it goes
    // first; the watcher's end waits for a running pull, which may still use the notification
    // thread and the database. The lock is released last, so no other store can open the copy
    // while this one still has it open.
    if (networkObserver_)
        remove_device_network_observer(networkObserver_);
    watcher_.reset(); // no more pulls
    notifications_.reset();
    local_.reset();
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

// --- writes and reads ------------------------------------------------------------------------

std::int64_t SqliteCloudKeyValueStore::nextStamp() {
    // Stamps rise strictly even when the clock does not: after stamp 100, a clock at 90 gives 101
    // and a clock at 250 gives 250. Call with dbMutex_ held. A write that fails afterwards just
    // leaves a gap.
    lastStamp_ = std::max(now_ns(), lastStamp_ + 1);
    return lastStamp_;
}

void SqliteCloudKeyValueStore::applyToMirror(const std::vector<LocalChange> &changes) {
    // The whole batch goes in under one exclusive lock, so a reader of the full dictionary sees
    // all changes of an exchange or none of them.
    std::unique_lock lock(mirrorMutex_);
    for (const auto &[key, value] : changes)
        entries_.put(key, value);
}

bool SqliteCloudKeyValueStore::put(std::string_view key, std::optional<CloudValue> value) {
    // The platform's store drops such a write without a word to the caller; the sandbox's
    // says why, once per write, in the log.
    if (!cloud_key_usable(key, options_.limits)) {
        if (value)
            log_plain("cloud: %s",
                      cloud_refusal_line(key, cloud_key_refusal(key, options_.limits)).c_str());
        return false;
    }
    std::lock_guard lock(dbMutex_);
    if (value) {
        // entries_ is read here without mirrorMutex_. That is sound because, once the store is
        // open, entries_ changes only in applyToMirror(), whose callers hold dbMutex_.
        if (std::string why = entries_.refusal(key, *value, options_.limits); !why.empty()) {
            log_plain("cloud: %s", cloud_refusal_line(key, why).c_str());
            return false;
        }
    }
    // Without an account, removing an absent key is finished already. With one it goes on to leave
    // a pending record, because the account may hold a value that this device has not taken in
    // yet.
    if (!value && !entries_.find(key) && !account_)
        return true;
    Database &db = *local_;
    // The entry and its pending record commit together. Apart, a crash between them could leave a
    // local value that is never taken to the account.
    Transaction t(db);
    bool ok = t.begin() && local_put(db, key, value);
    Pending p;
    if (account_) {
        // A key has one pending record, and a new write replaces its seq and stamp: three writes
        // to one key before an exchange send only the last value. seq_ itself advances only after
        // the commit.
        p = Pending{seq_ + 1, nextStamp()};
        ok = ok && Statement(db, "INSERT INTO pending(key, seq, stamp) VALUES(?1, ?2, ?3) "
                                 "ON CONFLICT(key) DO UPDATE SET seq = excluded.seq, "
                                 "stamp = excluded.stamp")
                       .bindText(1, key)
                       .bindInt64(2, p.seq)
                       .bindInt64(3, p.stamp)
                       .run();
    }
    // A failure leaves pending_ and the mirror untouched, so memory does not run ahead of the
    // file.
    if (!ok || !t.commit())
        return false;
    if (account_) {
        seq_ = p.seq;
        pending_[std::string(key)] = p;
    }
    applyToMirror({{std::string(key), std::move(value)}});
    return true;
}

std::optional<std::string> SqliteCloudKeyValueStore::stringForKey(std::string_view key) const {
    std::shared_lock lock(mirrorMutex_);
    return entries_.stringFor(key);
}

Plist SqliteCloudKeyValueStore::objectForKey(std::string_view key) const {
    // The value is copied out so that the conversion and the logging run without the lock and do
    // not hold up a writer.
    std::optional<CloudValue> copy;
    {
        std::shared_lock lock(mirrorMutex_);
        const CloudValue *value = entries_.find(key);
        if (!value)
            return nullptr;
        copy = *value;
    }
    std::string why;
    Plist out = copy->to_plist(&why);
    if (!out && !why.empty())
        log_plain("cloud: the value of \"%s\" is refused: %s", shown_text(key).c_str(),
                  why.c_str());
    return out;
}

CloudSnapshot SqliteCloudKeyValueStore::dictionaryRepresentation() const {
    std::vector<std::pair<std::string, CloudValue>> copy;
    {
        std::shared_lock lock(mirrorMutex_);
        // Copied under the lock and converted after it, as in objectForKey().
        copy = entries_.all();
    }
    return cloud_snapshot(std::move(copy));
}

std::optional<std::string> SqliteCloudKeyValueStore::deviceNote(std::string_view name) const {
    std::lock_guard lock(dbMutex_);
    // The prefix keeps notes apart from the store's own rows in the same table: a note named
    // "cursor" is kept as "note:cursor" and cannot overwrite the sync position.
    return state_text(*local_, std::string("note:").append(name));
}

bool SqliteCloudKeyValueStore::setDeviceNote(std::string_view name, std::string_view value) {
    std::lock_guard lock(dbMutex_);
    return set_state(*local_, std::string("note:").append(name), value);
}

bool SqliteCloudKeyValueStore::integrityOk() {
    std::lock_guard lock(dbMutex_);
    return local_->integrityOk() && (!account_ || account_->integrityOk());
}

// --- the exchange with the account -----------------------------------------------------------

bool SqliteCloudKeyValueStore::synchronize() {
    std::lock_guard lock(dbMutex_);
    if (!account_)
        return true; // nothing to exchange; every write is already in the device's copy
    if (!device_network_online()) {
        // Offline the writes wait in the device's copy, as the cloud store keeps them, and go
        // with the first look at the account once the network is back.
        exchangeWaiting_.store(true);
        events::publish("cloud", "cloud", [] {
            return nlohmann::json{{"event", "sync"}, {"ok", true}, {"offline", true}};
        });
        return true;
    }
    std::string why;
    const bool ok = exchange(why);
    events::publish("cloud", "cloud", [&] {
        nlohmann::json e = {{"event", "sync"}, {"ok", ok}};
        if (!ok)
            e["error"] = why;
        return e;
    });
    if (ok)
        return true;
    log_plain("trel: the cloud store could not synchronize: %s", why.c_str());
    return false;
}

// Needs dbMutex_ held and an account. One account transaction spans the reads and the writes, so
// the generation, the usage and the rows belong to the same state. On failure `why` holds the
// error of the database that failed, and the memory state is unchanged.
bool SqliteCloudKeyValueStore::exchange(std::string &why) {
    Database &acc = account_->database();
    auto failed = [&why](const Database &db) {
        why = db.describeError();
        return false;
    };
    Transaction at(acc);
    if (!at.begin())
        return failed(acc);
    std::optional<std::int64_t> gen = account_->readGeneration();
    std::optional<CloudUsage> usage = gen ? account_->usage() : std::nullopt;
    if (!gen || !usage)
        return failed(acc);
    // Used only if something is written. From generation 7, a written row carries 8 and the
    // account moves to 8; with nothing written it stays at 7, and other devices have nothing to
    // look for.
    const std::int64_t newGen = *gen + 1;
    const std::int64_t cursorBefore = cursor_.load();

    // Local changes first, then what other devices wrote since the last look.
    Intake in;
    bool wrote = false;
    // takeRemote() must come second: it then reads the rows just written as well, and skips them
    // because pending_ stays filled until apply().
    if (!settlePending(*usage, newGen, in, wrote) || !takeRemote(cursorBefore, in))
        return failed(acc);
    // After a write the cursor includes the device's own generation, so the next look does not
    // take its own rows for news.
    const std::int64_t cursor = wrote ? newGen : *gen;
    if (wrote && !account_->setGeneration(newGen))
        return failed(acc);

    // The account commits before the device's copy: a crash between the two leaves the
    // changes pending, and sending them again changes nothing (same write times).
    {
        // Declared before the local transaction because SQLite refuses to change the synchronous
        // setting inside one. Being destroyed after it, this also restores the setting once the
        // transaction has ended, on the failure returns too.
        PowerCutDurable durable(*local_);
        Transaction lt(*local_);
        // The local statements run before the account commits, so an error in them is found while
        // the account can still be left as it was.
        if (!lt.begin() || !writeLocal(in, cursor))
            return failed(*local_);
        if (!at.commit())
            return failed(acc);
        if (!lt.commit())
            return failed(*local_);
    }
    // Memory changes only after both commits. If the local one fails, pending_ still holds the
    // changes and the next exchange settles them.
    apply(in, cursor, cursorBefore);
    return true;
}

bool SqliteCloudKeyValueStore::settlePending(CloudUsage &accountUsage, std::int64_t newGeneration,
                                             Intake &in, bool &wrote) {
    // In the order the changes were made; the later write of a key wins.
    std::vector<std::pair<std::string, Pending>> order(pending_.begin(), pending_.end());
    std::sort(order.begin(), order.end(),
              [](const auto &a, const auto &b) { return a.second.seq < b.second.seq; });
    for (const auto &[key, p] : order) {
        std::optional<CloudAccountEntry> row;
        if (!account_->row(key, row))
            return false;
        const CloudValue *mine = entries_.find(key);
        // Null both when the account has no row for the key and when its row records a removal.
        const CloudValue *theirs = row && row->value ? &*row->value : nullptr;
        // The later stamp wins, and on equal stamps the greater device id, so devices reach the
        // same result in whatever order they come. Stamp 50 beats a row of 40; 50 from "b" beats
        // 50 from "a". A change sent twice meets its own stamp and id: it does not win, does not
        // differ, and is simply settled.
        bool wins =
            !row || p.stamp > row->stamp || (p.stamp == row->stamp && deviceId_ > row->device);
        // Only a stored value is held against the quota, never a removal. accountUsage is kept
        // current below, so each change is judged together with those already written in this
        // loop.
        if (wins && mine && !accountUsage.allows(key, theirs, mine, options_.limits)) {
            // The account is full: the write is not applied and the device gets the
            // account's value back.
            in.changes.emplace_back(key, row ? row->value : std::nullopt);
            in.quotaKeys.push_back(key);
        } else if (wins && (mine || theirs)) {
            // A removal is written as a row without a value, so that other devices can learn of it
            // from changesSince(). If neither side has a value, nothing is written and the
            // generation does not move for it.
            CloudAccountEntry e{key, mine ? std::optional<CloudValue>(*mine) : std::nullopt,
                                p.stamp, deviceId_, newGeneration};
            if (!account_->put(e))
                return false;
            if (theirs)
                accountUsage.remove(key, *theirs);
            if (mine)
                accountUsage.add(key, *mine);
            wrote = true;
        } else if (!wins && differs(mine, row->value)) {
            // Losing implies that a row exists, so row->value can be read. The other device's
            // value, or its removal, replaces the local one.
            in.changes.emplace_back(key, row->value);
            in.changedKeys.push_back(key);
        }
        // Each outcome ends the change, a refusal included; a refused write is not tried again.
        in.settled.push_back(key);
    }
    return true;
}

bool SqliteCloudKeyValueStore::takeRemote(std::int64_t since, Intake &in) {
    std::vector<CloudAccountEntry> rows;
    if (!account_->changesSince(since, rows))
        return false;
    // Skipping a pending key loses nothing, even though the cursor moves past its row:
    // settlePending() later reads that row by key, not by generation.
    for (CloudAccountEntry &row : rows) {
        // Settled by this synchronize(), or standing until the next one.
        if (pending_.count(row.key))
            continue;
        if (differs(entries_.find(row.key), row.value)) {
            // The key is copied here before the next statement moves it away.
            in.changedKeys.push_back(row.key);
            in.changes.emplace_back(std::move(row.key), std::move(row.value));
        }
    }
    return true;
}

bool SqliteCloudKeyValueStore::writeLocal(const Intake &in, std::int64_t cursor) {
    Database &db = *local_;
    for (const auto &[key, value] : in.changes)
        if (!local_put(db, key, value))
            return false;
    Statement done(db, "DELETE FROM pending WHERE key = ?1");
    for (const std::string &key : in.settled) {
        if (!done.bindText(1, key).run())
            return false;
        // The statement is used again for the next key, and SQLite accepts new bindings only after
        // a reset.
        done.reset();
    }
    // The cursor is stored in the same transaction as the entries. If it were saved ahead of them,
    // a crash would make the device pass over changes it never kept.
    return set_state_int(db, "cursor", cursor);
}

void SqliteCloudKeyValueStore::apply(Intake &in, std::int64_t cursor, std::int64_t cursorBefore) {
    cursor_.store(cursor);
    for (const std::string &key : in.settled)
        pending_.erase(key);
    // The mirror is updated before anything is announced, so an observer that reads a changed key
    // does not get the value from before the exchange.
    applyToMirror(in.changes);
    auto announce = [](CloudChangeReason reason, const std::vector<std::string> &keys) {
        events::publish("cloud", "cloud", [&] {
            return nlohmann::json{{"event", "external-change"},
                                  {"reason", cloud_change_reason_name(reason)},
                                  {"keys", keys}};
        });
    };
    if (!in.changedKeys.empty())
        announce(reason_after(cursorBefore), in.changedKeys);
    if (!in.quotaKeys.empty())
        announce(CloudChangeReason::QuotaViolationChange, in.quotaKeys);
    // The key lists are moved out only now, after the events above have read them.
    if (!in.changedKeys.empty())
        notifications_->post({reason_after(cursorBefore), std::move(in.changedKeys)});
    if (!in.quotaKeys.empty())
        notifications_->post({CloudChangeReason::QuotaViolationChange, std::move(in.quotaKeys)});
}

// `busy` takes work that is expected to finish by itself, `waiting` what depends on the network
// coming back. Nothing added to either means settled.
void SqliteCloudKeyValueStore::settleState(std::vector<std::string> &busy,
                                           std::vector<std::string> &waiting) {
    constexpr const char *kExchange = "the cloud's exchange with its account";
    if (std::size_t n = notifications_ ? notifications_->pending() : 0)
        busy.push_back(std::to_string(n) + " change notification" + (n == 1 ? "" : "s") +
                       " to deliver");
    if (!account_)
        return;
    if (looking_.load() > 0) {
        busy.push_back(kExchange);
        return;
    }
    if (!device_network_online()) {
        // Offline, an account with no exchange asked for counts as settled, since no pull can run.
        if (exchangeWaiting_.load())
            waiting.push_back("the cloud's exchange waits for the network");
        return;
    }
    if (!watcher_)
        return; // changes come only by synchronize(), which the caller's queue runs
    // Online with a watcher, the watcher's next look carries out the waiting exchange.
    if (exchangeWaiting_.load()) {
        busy.push_back(kExchange);
        return;
    }
    // Only tried, so that asking for the state does not block behind a long exchange; failing to
    // get the lock is itself the answer.
    std::unique_lock lock(dbMutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        busy.push_back(kExchange); // a write or an exchange holds the stores now
        return;
    }
    std::optional<std::int64_t> gen = account_->readGeneration();
    // An account at generation 8 with the cursor at 7 has a change to take in. A generation that
    // cannot be read reports nothing.
    if (gen && *gen > cursor_.load())
        busy.push_back(kExchange + std::string(" (the account has changes to take in)"));
}

void SqliteCloudKeyValueStore::pullFromAccount() {
    std::lock_guard lock(dbMutex_);
    // Counted for settleState(), which reads it without the lock. The guard below lowers it on
    // each return, and before the mutex is released, as it is destroyed first.
    ++looking_;
    struct Looked {
        std::atomic<int> &n;
        ~Looked() { --n; }
    } looked{looking_};
    if (!account_ || !device_network_online())
        return;
    // The flag is cleared before the attempt and set again on failure, so the next look retries. A
    // full exchange also takes in remote changes, which is why nothing else is needed afterwards.
    if (exchangeWaiting_.exchange(false)) {
        std::string why;
        if (!exchange(why)) {
            exchangeWaiting_.store(true);
            log_plain("trel: the cloud store could not synchronize: %s", why.c_str());
        }
        return;
    }
    // Deferred, because this path only reads the account and so needs no write lock on it; the
    // transaction still makes the generation and the rows one consistent view.
    Transaction rt(account_->database());
    if (!rt.begin(Transaction::Mode::Deferred))
        return;
    const std::int64_t cursorBefore = cursor_.load();
    std::optional<std::int64_t> gen = account_->readGeneration();
    // A look that finds nothing new ends here, before the local file is touched.
    if (!gen || *gen <= cursorBefore)
        return;
    Intake in;
    if (!takeRemote(cursorBefore, in))
        return;
    Transaction lt(*local_);
    // On failure the cursor stays where it was, so the next look reads the same rows again.
    if (!lt.begin() || !writeLocal(in, *gen) || !lt.commit())
        return;
    // Nothing was settled on this path, so local changes stay pending until an exchange.
    apply(in, *gen, cursorBefore);
}

// --- notifications ---------------------------------------------------------------------------

std::uint64_t SqliteCloudKeyValueStore::addObserver(CloudChangeObserver observer) {
    return observers_.add(std::move(observer));
}

void SqliteCloudKeyValueStore::removeObserver(std::uint64_t token) {
    observers_.remove(token);
}

void SqliteCloudKeyValueStore::flushNotifications() {
    notifications_->flush();
}

} // namespace trel::platform

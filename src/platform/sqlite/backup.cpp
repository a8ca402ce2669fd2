#include "platform/sqlite/backup.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/sqlite/database.hpp"

namespace trel::platform::sqlite {

namespace fs = std::filesystem;

namespace {

// Each try for a lock waits this long before all are given up and taken again.
constexpr int kLockTryMs = 20;

struct Connection {
    sqlite3 *handle = nullptr;
    ~Connection() { sqlite3_close(handle); }
    std::string reason() const { return handle ? sqlite3_errmsg(handle) : "out of memory"; }
};

// A store's two connections: one holds its write lock, the other reads it for the copy (the
// backup interface will not read through a connection that is writing, and in WAL mode a
// reader is not held up by the lock).
struct Source {
    fs::path file;
    Connection locker;
    Connection reader;

    bool open(std::string *error) {
        if (sqlite3_open_v2(file.c_str(), &locker.handle, SQLITE_OPEN_READWRITE, nullptr) !=
            SQLITE_OK) {
            // Nothing can write it, so nothing needs holding off.
            sqlite3_close(locker.handle);
            locker.handle = nullptr;
        }
        const int flags = locker.handle ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
        if (sqlite3_open_v2(file_uri(file, locker.handle ? "mode=rw" : "mode=ro").c_str(),
                            &reader.handle, flags | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
            *error = file.string() + ": " + reader.reason();
            return false;
        }
        sqlite3_busy_timeout(locker.handle, kLockTryMs);
        sqlite3_busy_timeout(reader.handle, kLockTryMs);
        return true;
    }
    // SQLite's code for taking the write lock (and reading the store, so that a file that is
    // no store says so here).
    int lock() {
        sqlite3 *handle = locker.handle ? locker.handle : reader.handle;
        return sqlite3_exec(handle,
                            locker.handle ? "BEGIN IMMEDIATE; SELECT count(*) FROM sqlite_master"
                                          : "SELECT count(*) FROM sqlite_master",
                            nullptr, nullptr, nullptr);
    }
    std::string reason() const { return (locker.handle ? locker : reader).reason(); }
    void unlock() {
        if (locker.handle && !sqlite3_get_autocommit(locker.handle))
            sqlite3_exec(locker.handle, "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

bool busy(int rc) {
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

// Copies the store open on `from` into the new file `to`, left in rollback-journal mode so
// that it is whole without a -wal file and a reader makes nothing beside it.
bool copy_one(sqlite3 *from, const fs::path &to, std::string *error) {
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = to.string() + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    Connection copy;
    int rc = sqlite3_open_v2(to.c_str(), &copy.handle, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_backup *backup = sqlite3_backup_init(copy.handle, "main", from, "main");
        rc = backup ? sqlite3_backup_step(backup, -1) : sqlite3_errcode(copy.handle);
        if (backup && sqlite3_backup_finish(backup) != SQLITE_OK && rc == SQLITE_DONE)
            rc = sqlite3_errcode(copy.handle);
        if (rc == SQLITE_DONE)
            rc = sqlite3_exec(copy.handle, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        *error = to.string() + ": " + copy.reason();
        return false;
    }
    return true;
}

} // namespace

bool copy_stores_together(const std::vector<StoreCopy> &copies, std::chrono::milliseconds patience,
                          std::string *error) {
    std::string why;
    auto fail = [&] {
        if (error)
            *error = why;
        return false;
    };
    std::vector<std::unique_ptr<Source>> sources;
    for (const StoreCopy &c : copies) {
        sources.push_back(std::make_unique<Source>());
        sources.back()->file = c.from;
        if (!sources.back()->open(&why))
            return fail();
    }
    auto unlock_all = [&] {
        for (auto &s : sources)
            s->unlock();
    };
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (bool all = false; !all;) {
        all = true;
        for (auto &s : sources) {
            int rc = s->lock();
            if (rc == SQLITE_OK)
                continue;
            all = false;
            if (!busy(rc) || std::chrono::steady_clock::now() >= deadline) {
                why = s->file.string() + ": " + s->reason();
                unlock_all();
                return fail();
            }
            // Another connection holds it: give the others up, so that it can finish.
            unlock_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(kLockTryMs));
            break;
        }
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (!copy_one(sources[i]->reader.handle, copies[i].to, &why)) {
            unlock_all();
            return fail();
        }
    }
    unlock_all();
    return true;
}

} // namespace trel::platform::sqlite

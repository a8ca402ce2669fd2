#include "platform/sqlite/database.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <system_error>

#include "platform/sqlite/statement.hpp"

namespace trel::platform::sqlite {

namespace {
constexpr int kBusyTimeoutMs = 10000;
} // namespace

std::unique_ptr<Database> Database::open(const std::filesystem::path &file, Durability durability,
                                         std::string *error) {
    sqlite3 *handle = nullptr;
    int rc =
        sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // A failed open can still yield a handle, which carries the message and has to be closed. It
    // is null when SQLite could not allocate it, and closing null does nothing.
    if (rc != SQLITE_OK) {
        if (error)
            *error = file.string() + ": " + (handle ? sqlite3_errmsg(handle) : "out of memory");
        sqlite3_close(handle);
        return nullptr;
    }
    auto db = std::unique_ptr<Database>(new Database(handle, file));
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    if (!db->exec("PRAGMA journal_mode=WAL") || !db->setDurability(durability)) {
        if (error)
            *error = db->describeError();
        return nullptr;
    }
    return db;
}

std::unique_ptr<Database> Database::openForReading(const std::filesystem::path &file,
                                                   std::string *error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        if (error)
            *error = file.string() + ": no such file";
        return nullptr;
    }
    // A read-only connection of a database in WAL mode makes its -wal and -shm files when
    // they are missing and leaves them: without a log (no writer has the file open) the
    // file alone is the whole database, read as immutable.
    const bool logged = std::filesystem::exists(file.string() + "-wal", ec);
    // The path becomes a URI, so characters with a meaning there are percent-escaped: "a?b.db"
    // turns into "a%3Fb.db". Otherwise the rest of the name would be read as parameters.
    std::string uri = "file:";
    for (unsigned char c : file.string()) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        } else {
            uri.push_back(static_cast<char>(c));
        }
    }
    uri += logged ? "?mode=ro" : "?mode=ro&immutable=1";
    sqlite3 *handle = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        if (error)
            *error = file.string() + ": " + (handle ? sqlite3_errmsg(handle) : "out of memory");
        sqlite3_close(handle);
        return nullptr;
    }
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    return std::unique_ptr<Database>(new Database(handle, file));
}

Database::Database(sqlite3 *handle, std::filesystem::path file)
    : handle_(handle), file_(std::move(file)) {}

Database::~Database() {
    // Statements must be gone before their Database: sqlite3_close refuses a connection that still
    // has unfinalized ones.
    sqlite3_close(handle_);
}

bool Database::exec(Sql sql) {
    Statement s(*this, sql);
    Step step;
    while ((step = s.step()) == Step::Row) {
    }
    return step == Step::Done;
}

// SQLite keeps this setting per connection and refuses to change it inside a transaction.
bool Database::setDurability(Durability durability) {
    return durability == Durability::PowerCut ? exec("PRAGMA synchronous=FULL")
                                              : exec("PRAGMA synchronous=NORMAL");
}

bool Database::integrityOk() {
    Statement s(*this, "PRAGMA integrity_check");
    // A sound database gives exactly one row, "ok"; the second step confirms that nothing follows
    // it.
    return s.step() == Step::Row && s.bytesAt(0) == "ok" && s.step() == Step::Done;
}

std::string Database::describeError() const {
    return file_.string() + ": " + (error_.empty() ? "unknown error" : error_);
}

void Database::recordSqliteError() {
    error_ = sqlite3_errmsg(handle_);
}

} // namespace trel::platform::sqlite

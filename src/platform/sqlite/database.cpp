#include "platform/sqlite/database.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <system_error>

#include "platform/sqlite/statement.hpp"
#include "platform/sqlite/transaction.hpp"

namespace trel::platform::sqlite {

namespace {
constexpr int kBusyTimeoutMs = 10000;
} // namespace

std::string file_uri(const std::filesystem::path &file, const char *query) {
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
    return uri + "?" + query;
}

std::unique_ptr<Database> Database::open(const std::filesystem::path &file, Durability durability,
                                         const Schema &schema, std::string *error) {
    sqlite3 *handle = nullptr;
    int rc =
        sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        if (error)
            *error = file.string() + ": " + (handle ? sqlite3_errmsg(handle) : "out of memory");
        sqlite3_close(handle);
        return nullptr;
    }
    auto db = std::unique_ptr<Database>(new Database(handle, file));
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    // The version is read before anything is set, so that a newer trel's store stays exactly
    // as it is (journal_mode=WAL writes to the file's header).
    const int version = db->schemaVersion();
    if (version < 0 || !db->knows(version, schema) || !db->exec("PRAGMA journal_mode=WAL") ||
        !db->setDurability(durability) || (version != schema.version() && !db->migrate(schema))) {
        if (error)
            *error = db->describeError();
        return nullptr;
    }
    return db;
}

std::unique_ptr<Database> Database::openForReading(const std::filesystem::path &file,
                                                   const Schema &schema, std::string *error) {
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
    const std::string uri = file_uri(file, logged ? "mode=ro" : "mode=ro&immutable=1");
    sqlite3 *handle = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        if (error)
            *error = file.string() + ": " + (handle ? sqlite3_errmsg(handle) : "out of memory");
        sqlite3_close(handle);
        return nullptr;
    }
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    auto db = std::unique_ptr<Database>(new Database(handle, file));
    const int version = db->schemaVersion();
    if (version < 0 || !db->knows(version, schema) ||
        (version < schema.version() && !(db->copyIntoMemory() && db->migrate(schema)))) {
        if (error)
            *error = db->describeError();
        return nullptr;
    }
    return db;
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

int Database::schemaVersion() {
    Statement s(*this, "PRAGMA user_version");
    return s.step() == Step::Row ? static_cast<int>(s.int64At(0)) : -1;
}

bool Database::knows(int version, const Schema &schema) {
    if (version <= schema.version())
        return true;
    error_ = "made by a newer trel: its schema version is " + std::to_string(version) +
             ", this trel's is " + std::to_string(schema.version()) + "; left as it is";
    return false;
}

bool Database::setSchemaVersion(int version) {
    // A pragma takes no parameters; the text is ours, made of a number.
    char sql[48];
    std::snprintf(sql, sizeof sql, "PRAGMA user_version = %d", version);
    if (sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    recordSqliteError();
    return false;
}

bool Database::migrate(const Schema &schema) {
    Transaction t(*this);
    if (!t.begin())
        return false;
    // Read again under the write lock: another connection may have taken the steps meanwhile.
    const int from = schemaVersion();
    if (from < 0 || !knows(from, schema))
        return false;
    for (int version = from + 1; version <= schema.version(); ++version) {
        const SchemaStep &step = schema.steps[static_cast<std::size_t>(version - 1)];
        bool ok = true;
        for (Sql sql : step.statements)
            ok = ok && exec(sql);
        if (!ok || (step.code && !step.code(*this))) {
            error_ = "schema version " + std::to_string(from) + " could not be brought to " +
                     std::to_string(schema.version()) + " (step " + std::to_string(version) + ": " +
                     (error_.empty() ? "failed" : error_) + "); left as it was";
            return false;
        }
    }
    return setSchemaVersion(schema.version()) && t.commit();
}

bool Database::copyIntoMemory() {
    sqlite3 *memory = nullptr;
    if (sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        error_ = memory ? sqlite3_errmsg(memory) : "out of memory";
        sqlite3_close(memory);
        return false;
    }
    sqlite3_backup *backup = sqlite3_backup_init(memory, "main", handle_, "main");
    int rc = backup ? sqlite3_backup_step(backup, -1) : SQLITE_ERROR;
    if (backup)
        sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        error_ = std::string("copying the store into memory: ") + sqlite3_errmsg(memory);
        sqlite3_close(memory);
        return false;
    }
    sqlite3_close(handle_);
    handle_ = memory;
    return true;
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

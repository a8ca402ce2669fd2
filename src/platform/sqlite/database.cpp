#include "platform/sqlite/database.hpp"

#include <sqlite3.h>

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

Database::Database(sqlite3 *handle, std::filesystem::path file)
    : handle_(handle), file_(std::move(file)) {}

Database::~Database() {
    sqlite3_close(handle_);
}

bool Database::exec(Sql sql) {
    Statement s(*this, sql);
    Step step;
    while ((step = s.step()) == Step::Row) {
    }
    return step == Step::Done;
}

bool Database::setDurability(Durability durability) {
    return durability == Durability::PowerCut ? exec("PRAGMA synchronous=FULL")
                                              : exec("PRAGMA synchronous=NORMAL");
}

bool Database::integrityOk() {
    Statement s(*this, "PRAGMA integrity_check");
    return s.step() == Step::Row && s.bytesAt(0) == "ok" && s.step() == Step::Done;
}

std::string Database::describeError() const {
    return file_.string() + ": " + (error_.empty() ? "unknown error" : error_);
}

void Database::recordSqliteError() {
    error_ = sqlite3_errmsg(handle_);
}

} // namespace trel::platform::sqlite

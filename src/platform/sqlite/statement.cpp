/*
 * Wraps preparing, binding, stepping and reading columns of one SQLite statement. Failures stick
 * in failed_, so bind calls can be chained unchecked and the following step reports them.
 */
#include "platform/sqlite/statement.hpp"

#include <sqlite3.h>

namespace trel::platform::sqlite {

// Only the first statement in the text is prepared; SQLite's pointer to the remainder is not
// requested.
Statement::Statement(Database &db, Sql sql) : db_(db) {
    if (sqlite3_prepare_v2(db_.handle_, sql.text(), -1, &stmt_, nullptr) != SQLITE_OK) {
        db_.recordSqliteError();
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        failed_ = true;
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// Keeps the first failure: later failed binds in a chain do not replace its message.
Statement &Statement::bound(int rc) {
    if (rc != SQLITE_OK && !failed_) {
        db_.recordSqliteError();
        failed_ = true;
    }
    return *this;
}

Statement &Statement::bindText(int index, std::string_view text) {
    if (!stmt_)
        return *this;
    // An empty view may have a null data pointer, which SQLite would bind as NULL instead of an
    // empty string.
    return bound(sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                                     SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement &Statement::bindBlob(int index, std::string_view bytes) {
    if (!stmt_)
        return *this;
    return bound(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                                     SQLITE_TRANSIENT));
}

Statement &Statement::bindInt64(int index, std::int64_t value) {
    return stmt_ ? bound(sqlite3_bind_int64(stmt_, index, value)) : *this;
}

Statement &Statement::bindNull(int index) {
    return stmt_ ? bound(sqlite3_bind_null(stmt_, index)) : *this;
}

Step Statement::step() {
    if (failed_)
        return Step::Failed;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return Step::Row;
    if (rc == SQLITE_DONE)
        return Step::Done;
    db_.recordSqliteError();
    return Step::Failed;
}

void Statement::reset() {
    if (!stmt_)
        return;
    // SQLite rejects new bindings on a statement that has been stepped and not reset. A statement
    // that never prepared returned above and stays failed.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    failed_ = false;
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::int64At(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::bytesAt(int column) const {
    // The blob is fetched before its size, since fetching may convert the value. NULL and
    // zero-length blobs both come back as an empty string.
    const void *p = sqlite3_column_blob(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(static_cast<const char *>(p), static_cast<std::size_t>(n))
             : std::string();
}

} // namespace trel::platform::sqlite

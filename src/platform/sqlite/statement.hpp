// One prepared statement. A statement that failed to prepare, or whose binding failed,
// fails its step; every failure is recorded on the database with SQLite's reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sqlite/database.hpp"

struct sqlite3_stmt;

namespace trel::platform::sqlite {

enum class Step { Row, Done, Failed };

class Statement {
  public:
    Statement(Database &db, Sql sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Parameters count from 1. Bytes are copied.
    Statement &bindText(int index, std::string_view text);
    Statement &bindBlob(int index, std::string_view bytes);
    Statement &bindInt64(int index, std::int64_t value);
    Statement &bindNull(int index);

    Step step();
    // Steps a statement that gives no rows: true when it ran to the end.
    bool run() { return step() == Step::Done; }
    // Makes the statement ready to run again, with no parameters bound.
    void reset();

    // Columns of the current row count from 0.
    bool isNull(int column) const;
    std::int64_t int64At(int column) const;
    // The column's bytes, text or blob alike.
    std::string bytesAt(int column) const;

  private:
    Statement &bound(int rc);

    Database &db_;
    sqlite3_stmt *stmt_ = nullptr;
    bool failed_ = false;
};

} // namespace trel::platform::sqlite

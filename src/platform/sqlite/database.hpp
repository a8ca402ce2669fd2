// A small layer over SQLite for the device's stores: one connection (Database), opened at its
// store's schema (Schema), statements prepared from fixed text (Statement), transactions that
// roll back unless committed (Transaction), and random identifiers.
//
// SQL text is always a literal of the program (Sql cannot be made at run time), so values
// only ever go in as bound parameters and no outside text can become SQL.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/sqlite/schema.hpp"
#include "platform/sqlite/sql.hpp"

struct sqlite3;

namespace trel::platform::sqlite {

// `file` as an SQLite URI with `query` ("mode=ro"), for sqlite3_open_v2 with SQLITE_OPEN_URI.
std::string file_uri(const std::filesystem::path &file, const char *query);

// What a commit survives (PRAGMA synchronous, in WAL mode).
enum class Durability {
    ProcessKill, // NORMAL: the process being killed
    PowerCut,    // FULL: a power cut too
};

// One connection, used by one thread at a time. Opened in WAL mode, waiting up to ten
// seconds for a lock that another connection (or process) holds.
class Database {
  public:
    // Opens `file`, creating it when missing, and brings it to `schema`'s version (see
    // schema.hpp). Null on failure, with "<file>: <reason>"; a store of a newer version is
    // refused unchanged, the reason naming both versions.
    static std::unique_ptr<Database> open(const std::filesystem::path &file, Durability durability,
                                          const Schema &schema, std::string *error);
    // Opens an existing `file` for reading only, creating nothing beside it: a file whose
    // write-ahead log is there is read with it; one without is read as it stands. A store of an
    // older version is read from a copy in memory brought to `schema`'s version, the file left
    // as it is. Null when the file is missing, cannot be read or is of a newer version, with
    // "<file>: <reason>".
    static std::unique_ptr<Database> openForReading(const std::filesystem::path &file,
                                                    const Schema &schema, std::string *error);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    const std::filesystem::path &file() const { return file_; }

    // Runs fixed text without parameters, reading and dropping any rows.
    bool exec(Sql sql);
    bool setDurability(Durability durability);
    // PRAGMA user_version: the schema version the store is at; -1 when it cannot be read.
    int schemaVersion();
    // PRAGMA integrity_check says "ok".
    bool integrityOk();

    // The reason of the latest failure on this connection (SQLite's message, or what the
    // caller recorded); empty when nothing failed yet. Later successes leave it as it is.
    const std::string &error() const { return error_; }
    // The same, with the file it concerns: "<file>: <reason>".
    std::string describeError() const;
    // Records a failure that SQLite did not see (a row that should be there and is not).
    void recordError(std::string reason) { error_ = std::move(reason); }

  private:
    friend class Statement;
    Database(sqlite3 *handle, std::filesystem::path file);
    // Records SQLite's message for the call that just failed.
    void recordSqliteError();
    // Runs the steps of `schema` past the store's version, in one transaction.
    bool migrate(const Schema &schema);
    // Refuses (false, the reason recorded) a store of a version above `schema`'s.
    bool knows(int version, const Schema &schema);
    bool setSchemaVersion(int version);
    // Replaces this connection's database with a copy of it in memory.
    bool copyIntoMemory();

    sqlite3 *handle_;
    std::filesystem::path file_;
    std::string error_;
};

} // namespace trel::platform::sqlite

// A store's schema steps: run from the version the store is at, all in one transaction, the
// version recorded; a store of a newer version refused and left exactly as it is; an older
// store read for reading only through a copy brought up to date.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include <sqlite3.h>

#include "platform/sqlite/database.hpp"
#include "platform/sqlite/statement.hpp"
#include "support/test_support.hpp"

namespace trel::platform::sqlite {
namespace {

namespace fs = std::filesystem;

// Step 1 makes a table and notes that it ran; step 2 adds a column; step 3 a second table.
constexpr Sql kStep1[] = {
    "CREATE TABLE IF NOT EXISTS t(k TEXT PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS ran(step INTEGER)",
    "INSERT INTO ran VALUES(1)",
};
// Adding a NOT NULL column in SQLite needs a default. Rows already in t come out with n = 7, so
// reading 7 later shows that this step ran and nothing else touched n. The INSERT needs the table
// ran of step 1.
constexpr Sql kStep2[] = {
    "ALTER TABLE t ADD COLUMN n INTEGER NOT NULL DEFAULT 7",
    "INSERT INTO ran VALUES(2)",
};
constexpr Sql kStep3[] = {
    "CREATE TABLE u(x)",
    "INSERT INTO ran VALUES(3)",
};
// A step that fails after a statement that worked.
constexpr Sql kStepFails[] = {
    "CREATE TABLE v(x)",
    "INSERT INTO nowhere VALUES(1)",
};

// Runs after the statements of its step, since it needs the column n that they add: the default 7
// becomes 14.
bool doubles_n(Database &db) {
    return db.exec("UPDATE t SET n = n * 2");
}
// Records its reason before it returns false; the text comes back inside the error of the failed
// open.
bool refuses(Database &db) {
    db.recordError("the values could not be re-encoded");
    return false;
}

// A step's place in its array is the version it brings a store to, so kOne ends at 1 and kThree at
// 3. The arrays all begin with kStep1, so a store made with kOne stands at a point that each of
// the others continues from.
constexpr SchemaStep kOne[] = {{kStep1}};
constexpr SchemaStep kTwo[] = {{kStep1}, {kStep2}};
constexpr SchemaStep kThree[] = {{kStep1}, {kStep2}, {kStep3}};
constexpr SchemaStep kTwoWithCode[] = {{kStep1}, {kStep2, doubles_n}};
constexpr SchemaStep kThirdStatementFails[] = {{kStep1}, {kStep2}, {kStepFails}};
constexpr SchemaStep kThirdCodeFails[] = {{kStep1}, {kStep2}, {kStep3, refuses}};

// Makes no assertion, so that a test can also expect a refusal and read why. The caller's error is
// overwritten on success too.
std::unique_ptr<Database> open_at(const fs::path &file, const Schema &schema,
                                  std::string *error = nullptr) {
    std::string why;
    auto db = Database::open(file, Durability::ProcessKill, schema, &why);
    if (error)
        *error = why;
    return db;
}

std::string bytes_of(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The tables and indexes of the file, as sqlite_master names them.
std::set<std::string> tables_of(Database &db) {
    std::set<std::string> names;
    // The TEXT PRIMARY KEY of t makes SQLite add an index of its own, sqlite_autoindex_t_1. The
    // filter drops such names, or the expected sets would have to list them.
    Statement s(db, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
    while (s.step() == Step::Row)
        names.insert(s.bytesAt(0));
    return names;
}

// Reads the first column of the first row. A query that fails or finds no row gives -1, which no
// test here expects, so it cannot pass for a count of 0.
std::int64_t number(Database &db, Sql sql) {
    Statement s(db, sql);
    return s.step() == Step::Row ? s.int64At(0) : -1;
}

// A file written by another program: the given version, rollback-journal mode, one row.
void write_foreign(const fs::path &file, int version) {
    sqlite3 *handle = nullptr;
    // ASSERT_EQ needs a function that returns void, and ends only this helper, not the test that
    // called it.
    ASSERT_EQ(sqlite3_open(file.c_str(), &handle), SQLITE_OK);
    // Plain sqlite3 calls keep our schema steps out of the file. The column later is one that no
    // step makes, so finding it afterwards proves that t was not made anew.
    std::string sql = "PRAGMA journal_mode=DELETE; CREATE TABLE t(k TEXT PRIMARY KEY, later); "
                      "INSERT INTO t VALUES('kept', 1); PRAGMA user_version=" +
                      std::to_string(version) + ";";
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
}

TEST(SqliteSchema, ANewStoreTakesEveryStepAndRecordsItsVersion) {
    test::TempDir tmp;
    auto db = open_at(tmp.path() / "s.sqlite", Schema{kThree});
    ASSERT_TRUE(db);
    EXPECT_EQ(db->schemaVersion(), 3);
    EXPECT_EQ(tables_of(*db), (std::set<std::string>{"t", "ran", "u"}));
    // Sorted by step, so the text shows how often each ran: a step 1 run twice would give 1,1,2,3.
    Statement ran(*db, "SELECT group_concat(step, ',') FROM (SELECT step FROM ran ORDER BY step)");
    ASSERT_EQ(ran.step(), Step::Row);
    EXPECT_EQ(ran.bytesAt(0), "1,2,3");
}

TEST(SqliteSchema, AStoreTakesOnlyTheStepsPastItsVersionAndKeepsItsRows) {
    test::TempDir tmp;
    fs::path file = tmp.path() / "s.sqlite";
    {
        auto db = open_at(file, Schema{kOne});
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("INSERT INTO t(k) VALUES('a')"));
    }
    {
        auto db = open_at(file, Schema{kOne});
        ASSERT_TRUE(db);
        EXPECT_EQ(number(*db, "SELECT count(*) FROM ran"), 1) << "no step runs twice";
    }
    auto db = open_at(file, Schema{kTwoWithCode});
    ASSERT_TRUE(db);
    EXPECT_EQ(db->schemaVersion(), 2);
    EXPECT_EQ(number(*db, "SELECT count(*) FROM ran WHERE step = 1"), 1);
    EXPECT_EQ(number(*db, "SELECT count(*) FROM ran WHERE step = 2"), 1);
    // The row is older than the column: step 2 fills in 7, then doubles_n makes it 14. A 7 would
    // mean that the code was skipped.
    EXPECT_EQ(number(*db, "SELECT n FROM t WHERE k = 'a'"), 14) << "the column, then the code";
}

// Each way a step can fail, at the last of three steps from a store at version 1.
TEST(SqliteSchema, AFailedStepChangesNothingAndSaysWhichStepAndWhy) {
    struct Case {
        const char *what;
        Schema schema;
        const char *reason;
    };
    const Case cases[] = {
        {"a statement", Schema{kThirdStatementFails}, "no such table: nowhere"},
        {"the step's code", Schema{kThirdCodeFails}, "the values could not be re-encoded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir tmp;
        fs::path file = tmp.path() / "s.sqlite";
        {
            auto db = open_at(file, Schema{kOne});
            ASSERT_TRUE(db);
            ASSERT_TRUE(db->exec("INSERT INTO t(k) VALUES('a')"));
        }
        std::string error;
        EXPECT_EQ(open_at(file, c.schema, &error), nullptr);
        EXPECT_EQ(error, file.string() + ": schema version 1 could not be brought to 3 (step 3: " +
                             c.reason + "); left as it was");

        // kOne can open the store only if it is still at version 1; a recorded 2 would be refused
        // as newer.
        auto db = open_at(file, Schema{kOne});
        ASSERT_TRUE(db);
        EXPECT_EQ(db->schemaVersion(), 1) << "not 2: the steps are one transaction";
        // Neither v, which kStepFails had made before its failure, nor u of kStep3 is left.
        EXPECT_EQ(tables_of(*db), (std::set<std::string>{"t", "ran"}));
        EXPECT_EQ(number(*db, "SELECT count(*) FROM ran"), 1);
        EXPECT_EQ(number(*db, "SELECT count(*) FROM t WHERE k = 'a'"), 1);
        Statement columns(*db, "SELECT count(*) FROM pragma_table_info('t')");
        ASSERT_EQ(columns.step(), Step::Row);
        EXPECT_EQ(columns.int64At(0), 1) << "step 2's column rolled back with the rest";
    }
}

TEST(SqliteSchema, AStoreOfANewerVersionIsRefusedAndLeftExactlyAsItIs) {
    test::TempDir tmp;
    fs::path file = tmp.path() / "s.sqlite";
    write_foreign(file, 5);
    const std::string before = bytes_of(file);
    const std::set<std::string> files = names_in(tmp.path());
    const std::string line = file.string() +
                             ": made by a newer trel: its schema version is 5, this trel's is 2; "
                             "left as it is";

    std::string error;
    EXPECT_EQ(open_at(file, Schema{kTwo}, &error), nullptr);
    EXPECT_EQ(error, line);
    EXPECT_EQ(Database::openForReading(file, Schema{kTwo}, &error), nullptr);
    EXPECT_EQ(error, line);
    EXPECT_EQ(error.find('\n'), std::string::npos);

    EXPECT_EQ(bytes_of(file), before) << "not a byte changed, the journal mode included";
    // Running in WAL mode makes -wal and -shm files, so the refusal has to leave none of them
    // behind.
    EXPECT_EQ(names_in(tmp.path()), files) << "nothing made beside it";
}

TEST(SqliteSchema, AnOlderStoreIsReadAtTheSchemaWithTheFileLeftAsItIs) {
    test::TempDir tmp;
    fs::path file = tmp.path() / "s.sqlite";
    {
        auto db = open_at(file, Schema{kOne});
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("INSERT INTO t(k) VALUES('a')"));
    }
    // Read after the block has closed the store: while a WAL connection is open, its latest rows
    // may be in the -wal file and not yet here.
    const std::string before = bytes_of(file);
    std::string error;
    auto reader = Database::openForReading(file, Schema{kTwo}, &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->schemaVersion(), 2);
    EXPECT_EQ(number(*reader, "SELECT n FROM t WHERE k = 'a'"), 7) << "step 2's column";
    reader.reset();
    EXPECT_EQ(bytes_of(file), before);
    // Step 2 went into the copy alone: the store itself still opens with kOne.
    auto db = open_at(file, Schema{kOne});
    ASSERT_TRUE(db);
    EXPECT_EQ(db->schemaVersion(), 1);

    // One at the schema's version is read as it stands.
    reader = Database::openForReading(file, Schema{kOne}, &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(number(*reader, "SELECT count(*) FROM t"), 1);
}

TEST(SqliteSchema, AStoreFromBeforeVersionsTakesStepOneOverItsTablesAndKeepsItsRows) {
    test::TempDir tmp;
    fs::path file = tmp.path() / "s.sqlite";
    write_foreign(file, 0); // t exists already, with a column step 1 does not make
    // At version 0 step 1 is due although t exists. Its CREATE TABLE IF NOT EXISTS passes over t,
    // so the row and the column later stay.
    auto db = open_at(file, Schema{kOne});
    ASSERT_TRUE(db);
    EXPECT_EQ(db->schemaVersion(), 1);
    EXPECT_EQ(number(*db, "SELECT later FROM t WHERE k = 'kept'"), 1);
    EXPECT_EQ(number(*db, "SELECT count(*) FROM ran"), 1);
}

} // namespace
} // namespace trel::platform::sqlite

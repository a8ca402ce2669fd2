// Copies of stores taken together: every committed row (those in the write-ahead log too) in a
// copy that is one file alone; the stores left as they were; locks waited for, and given up
// after the patience; several stores copied at one moment while a writer commits to each.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "platform/sqlite/backup.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/sqlite/transaction.hpp"
#include "support/test_support.hpp"

namespace trel::platform::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One step with one integer column is all these tests need: they tell stores and moments apart by
// counting and summing n.
constexpr Sql kTable[] = {"CREATE TABLE IF NOT EXISTS t(n INTEGER)"};
constexpr SchemaStep kSteps[] = {{kTable}};
constexpr Schema kSchema{kSteps};

// A failed opening is reported here but still returned as null, so callers check the pointer
// before using it.
std::unique_ptr<Database> open_store(const fs::path &file) {
    std::string error;
    auto db = Database::open(file, Durability::ProcessKill, kSchema, &error);
    EXPECT_TRUE(db) << error;
    return db;
}

// Gives the first column of the first row, or -1 when there is no row or the step fails. The
// values stored in these tests are zero or more, so -1 can't pass for one of them.
std::int64_t number(Database &db, Sql sql) {
    Statement s(db, sql);
    return s.step() == Step::Row ? s.int64At(0) : -1;
}

std::set<std::string> names_in(const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(SqliteBackup, ACopyHoldsTheRowsOfTheLogAndIsOneFileAlone) {
    test::TempDir tmp;
    // The copy gets a folder of its own, so that a log or journal left beside it would show in the
    // listing.
    fs::create_directory(tmp.path() / "copies");
    auto db = open_store(tmp.path() / "s.sqlite");
    ASSERT_TRUE(db);
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(Statement(*db, "INSERT INTO t VALUES(?1)").bindInt64(1, i).run());
    // This has to hold for the test to mean anything: a copy of the main file alone would miss
    // these rows. db stays open because SQLite folds the log into the main file when the last
    // connection closes.
    ASSERT_GT(fs::file_size(tmp.path() / "s.sqlite-wal"), 0u) << "the rows are in the log";

    std::string error;
    const fs::path copy = tmp.path() / "copies" / "s.sqlite";
    ASSERT_TRUE(copy_stores_together({{tmp.path() / "s.sqlite", copy}}, 1s, &error)) << error;
    EXPECT_EQ(names_in(tmp.path() / "copies"), std::set<std::string>{"s.sqlite"});
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        // Bytes 18 and 19 of an SQLite header are the write and read format versions; a store in
        // write-ahead mode has 2 in both.
        std::ifstream in(copy, std::ios::binary);
        char header[20] = {};
        in.read(header, sizeof header);
        EXPECT_EQ(header[18], 1) << "a rollback-journal file: whole without a log";
        EXPECT_EQ(header[19], 1);
    }
    auto read = Database::openForReading(copy, kSchema, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(number(*read, "SELECT count(*) FROM t"), 50);
    EXPECT_EQ(number(*read, "SELECT sum(n) FROM t"), 49 * 50 / 2);
    // Closed before the folder is listed again, to show that reading the copy leaves nothing
    // beside it.
    read.reset();
    EXPECT_EQ(names_in(tmp.path() / "copies"), std::set<std::string>{"s.sqlite"});

    EXPECT_EQ(number(*db, "SELECT count(*) FROM t"), 50) << "the store goes on as it was";
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES(50)"));
    EXPECT_FALSE(copy_stores_together({{tmp.path() / "s.sqlite", copy}}, 1s, &error))
        << "a copy never goes over a file";
    // A search from the end limited to position 0 can match only at the start, so this checks that
    // the message opens with the copy's path.
    EXPECT_EQ(error.rfind(copy.string() + ": ", 0), 0u) << error;
}

TEST(SqliteBackup, AHeldLockIsWaitedForUntilThePatienceEnds) {
    test::TempDir tmp;
    auto a = open_store(tmp.path() / "a.sqlite");
    auto b = open_store(tmp.path() / "b.sqlite");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->exec("INSERT INTO t VALUES(1)"));
    // The free store comes first and the locked one second, so a.copy would exist if each store
    // were copied as soon as its own lock was held.
    std::vector<StoreCopy> copies = {{tmp.path() / "a.sqlite", tmp.path() / "a.copy"},
                                     {tmp.path() / "b.sqlite", tmp.path() / "b.copy"}};
    std::string error;
    {
        // The open transaction holds b's write lock through the attempt below. The block ends it
        // before the second attempt.
        Transaction writing(*b);
        ASSERT_TRUE(writing.begin());
        ASSERT_TRUE(b->exec("INSERT INTO t VALUES(2)"));
        EXPECT_FALSE(copy_stores_together(copies, 100ms, &error));
        EXPECT_EQ(error, (tmp.path() / "b.sqlite").string() + ": database is locked");
        EXPECT_FALSE(fs::exists(tmp.path() / "a.copy")) << "nothing is copied before every lock";
        ASSERT_TRUE(writing.commit());
    }
    EXPECT_EQ(number(*a, "SELECT count(*) FROM t"), 1) << "a's lock was given up";
    // A write is the stronger proof that a's lock is gone, since in write-ahead mode a read gets
    // through beside a writer.
    ASSERT_TRUE(a->exec("INSERT INTO t VALUES(3)"));
    ASSERT_TRUE(copy_stores_together(copies, 1s, &error)) << error;
    auto read = Database::openForReading(tmp.path() / "b.copy", kSchema, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(number(*read, "SELECT sum(n) FROM t"), 2) << "the committed row";
}

// A writer commits to a, then to b, again and again: at every moment a is b or one ahead.
// Copies made while it writes must show such a moment.
TEST(SqliteBackup, StoresCopiedTogetherShowOneMomentOfAWriterOfBoth) {
    test::TempDir tmp;
    {
        // Both stores need a row to begin with, as the writer's UPDATE would change nothing in an
        // empty table. These connections close before the writer opens its own.
        auto a = open_store(tmp.path() / "a.sqlite");
        auto b = open_store(tmp.path() / "b.sqlite");
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(a->exec("INSERT INTO t VALUES(0)") && b->exec("INSERT INTO t VALUES(0)"));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    std::thread writer([&] {
        auto a = open_store(tmp.path() / "a.sqlite");
        auto b = open_store(tmp.path() / "b.sqlite");
        // stop is looked at only between pairs of commits, so the writer doesn't quit between a
        // and b unless a statement fails.
        while (!stop && a && b) {
            if (!a->exec("UPDATE t SET n = n + 1") || !b->exec("UPDATE t SET n = n + 1"))
                break;
            ++commits;
        }
    });
    std::string error;
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        // A new folder for each round, because a copy is refused where a file already exists.
        const fs::path folder = tmp.path() / std::to_string(i);
        fs::create_directory(folder);
        ASSERT_TRUE(copy_stores_together({{tmp.path() / "a.sqlite", folder / "a.sqlite"},
                                          {tmp.path() / "b.sqlite", folder / "b.sqlite"}},
                                         10s, &error))
            << error;
        auto a = Database::openForReading(folder / "a.sqlite", kSchema, &error);
        auto b = Database::openForReading(folder / "b.sqlite", kSchema, &error);
        ASSERT_TRUE(a && b) << error;
        const std::int64_t na = number(*a, "SELECT n FROM t"), nb = number(*b, "SELECT n FROM t");
        // With a at 8, b may be 8 or 7. An a of 7 beside a b of 8 would mean that b was copied at
        // a later moment than a.
        EXPECT_TRUE(na == nb || na == nb + 1) << "a " << na << ", b " << nb;
    }
    stop = true;
    writer.join();
    EXPECT_GT(commits.load(), 0) << "the writer wrote while the copies were made";
}

TEST(SqliteBackup, AFileThatIsNoStoreIsRefusedWithItsName) {
    test::TempDir tmp;
    // The file has content but no SQLite header. An empty file would not do here, since SQLite
    // takes one for an empty database.
    const fs::path bad = tmp.write("bad.sqlite", std::string(4096, 'x'));
    std::string error;
    EXPECT_FALSE(copy_stores_together({{bad, tmp.path() / "copy"}}, 1s, &error));
    EXPECT_EQ(error, bad.string() + ": file is not a database");
}

} // namespace
} // namespace trel::platform::sqlite

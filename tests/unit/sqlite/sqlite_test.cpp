// Our SQLite layer: values through bound parameters, transactions, the reasons of failures,
// the connection's settings and random ids.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>

#include "platform/sqlite/database.hpp"
#include "platform/sqlite/random_id.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/sqlite/transaction.hpp"
#include "support/test_support.hpp"

namespace trel::platform::sqlite {
namespace {

namespace fs = std::filesystem;

// These tests make their own tables: a schema with no steps takes none.
constexpr Schema kNoSteps{};

// EXPECT and not ASSERT, as the function returns a value: a failed open is reported with its
// reason and the test goes on with null.
std::unique_ptr<Database> open_db(const fs::path &file,
                                  Durability durability = Durability::ProcessKill) {
    std::string error;
    auto db = Database::open(file, durability, kNoSteps, &error);
    EXPECT_TRUE(db) << error;
    return db;
}

std::int64_t count_rows(Database &db) {
    Statement s(db, "SELECT count(*) FROM t");
    return s.step() == Step::Row ? s.int64At(0) : -1;
}

TEST(Sqlite, ValuesGoInAsParametersAndComeBackByteForByte) {
    test::TempDir tmp;
    auto db = open_db(tmp.path() / "db.sqlite");
    ASSERT_TRUE(db->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, txt TEXT, bin BLOB, n INTEGER)"));
    // The length 30 keeps the zero byte and what follows it; without it the string would end after
    // 24 bytes. Pasted into SQL, the quote and bracket would end the value and start a new
    // statement.
    const std::string text = std::string("it's'); DROP TABLE t; --\0after", 30);
    const std::string blob("\0\1\2\xff", 4);
    const std::int64_t big = std::numeric_limits<std::int64_t>::min();
    Statement insert(*db, "INSERT INTO t(id, txt, bin, n) VALUES(?1, ?2, ?3, ?4)");
    ASSERT_TRUE(insert.bindInt64(1, 1).bindText(2, text).bindBlob(3, blob).bindInt64(4, big).run());
    // SQLite takes no new bindings on a statement that has run until it is reset.
    insert.reset();
    ASSERT_TRUE(insert.bindInt64(1, 2).bindText(2, "").bindNull(3).bindNull(4).run());

    Statement s(*db, "SELECT txt, bin, n FROM t ORDER BY id");
    ASSERT_EQ(s.step(), Step::Row);
    EXPECT_EQ(s.bytesAt(0), text);
    EXPECT_EQ(s.bytesAt(1), blob);
    EXPECT_EQ(s.int64At(2), big);
    EXPECT_FALSE(s.isNull(0));
    ASSERT_EQ(s.step(), Step::Row);
    EXPECT_EQ(s.bytesAt(0), "");
    EXPECT_FALSE(s.isNull(0)) << "an empty text is no NULL";
    EXPECT_TRUE(s.isNull(1));
    EXPECT_TRUE(s.isNull(2));
    EXPECT_EQ(s.step(), Step::Done);
}

TEST(Sqlite, ATransactionRollsBackUnlessCommitted) {
    test::TempDir tmp;
    fs::path file = tmp.path() / "db.sqlite";
    {
        auto db = open_db(file);
        ASSERT_TRUE(db->exec("CREATE TABLE t(k TEXT PRIMARY KEY)"));
        {
            // Never committed: the end of this block destroys t, and that rolls the insert back.
            Transaction t(*db);
            ASSERT_TRUE(t.begin());
            ASSERT_TRUE(db->exec("INSERT INTO t VALUES('dropped')"));
        }
        EXPECT_EQ(count_rows(*db), 0);
        Transaction t(*db);
        ASSERT_TRUE(t.begin(Transaction::Mode::Deferred));
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES('kept')"));
        ASSERT_TRUE(t.commit());
        EXPECT_FALSE(t.active());
        EXPECT_FALSE(t.commit()) << "a transaction commits once";
    }
    auto db = open_db(file);
    EXPECT_EQ(count_rows(*db), 1);
}

TEST(Sqlite, AFailureKeepsSqlitesReasonThroughTheRollback) {
    test::TempDir tmp;
    fs::path file = tmp.path() / "db.sqlite";
    auto db = open_db(file);
    EXPECT_EQ(db->error(), "");
    ASSERT_TRUE(db->exec("CREATE TABLE t(k TEXT PRIMARY KEY)"));
    {
        Transaction t(*db);
        ASSERT_TRUE(t.begin());
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES('a')"));
        // The second 'a' breaks the primary key. The block then ends without a commit, and the
        // rollback is itself an SQLite call that succeeds, so the reason has to be kept apart from
        // SQLite's latest message to survive it.
        EXPECT_FALSE(Statement(*db, "INSERT INTO t VALUES(?1)").bindText(1, "a").run());
    }
    EXPECT_NE(db->error().find("UNIQUE constraint failed"), std::string::npos) << db->error();
    EXPECT_EQ(db->describeError(), file.string() + ": " + db->error());
    EXPECT_EQ(count_rows(*db), 0) << "the transaction rolled back";

    // A statement that cannot be prepared says so at step(), not where it is made.
    Statement missing(*db, "SELECT x FROM nowhere");
    EXPECT_EQ(missing.step(), Step::Failed);
    EXPECT_NE(db->error().find("no such table: nowhere"), std::string::npos) << db->error();
    // Its only parameter is 1, so binding 2 is out of range. The chain carries on, and step()
    // reports the failure.
    Statement bad(*db, "SELECT ?1");
    EXPECT_EQ(bad.bindInt64(2, 1).step(), Step::Failed) << "a failed binding fails the step";
    EXPECT_NE(db->error().find("range"), std::string::npos) << db->error();
}

TEST(Sqlite, TheConnectionRunsInWalModeWithTheDurabilityAskedFor) {
    test::TempDir tmp;
    auto db = open_db(tmp.path() / "db.sqlite", Durability::PowerCut);
    // journal_mode gives a text and synchronous a number; reading both as bytes lets one helper
    // serve, hence the "2" in quotes below.
    auto pragma = [&](Sql sql) {
        Statement s(*db, sql);
        return s.step() == Step::Row ? s.bytesAt(0) : "(failed)";
    };
    EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma("PRAGMA synchronous"), "2"); // FULL
    ASSERT_TRUE(db->setDurability(Durability::ProcessKill));
    EXPECT_EQ(pragma("PRAGMA synchronous"), "1"); // NORMAL

    std::string error;
    EXPECT_EQ(Database::open(tmp.path() / "no" / "such" / "folder.sqlite", Durability::PowerCut,
                             kNoSteps, &error),
              nullptr);
    // Searching backwards from position 0 can match only there, so this asks whether the message
    // begins with the path.
    EXPECT_EQ(error.rfind((tmp.path() / "no").string(), 0), 0u) << error;
}

TEST(Sqlite, RandomUuidsAreVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = random_uuid();
        ASSERT_EQ(id.size(), 36u) << id;
        // The groups are 8, 4, 4, 4 and 12 digits long, which puts the hyphens at 8, 13, 18 and
        // 23. Place 14 opens the third group with the version; place 19 opens the fourth, where
        // the two top bits 10 leave 8, 9, a or b.
        for (std::size_t at : {8u, 13u, 18u, 23u})
            EXPECT_EQ(id[at], '-') << id;
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        seen.insert(id);
    }
    // The set drops repeats, so 200 entries mean 200 different ids.
    EXPECT_EQ(seen.size(), 200u);
}

} // namespace
} // namespace trel::platform::sqlite

// A device folder made before the stores carried a schema version (tests/fixtures/device_v0):
// every store in it opens through its piece, keeps what it held, and ends at today's schema,
// the same as a store made new; the folder's readers read it without changing it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <sqlite3.h>

#include "platform/cloudkv/cloud_account.hpp"
#include "platform/cloudkv/cloud_rows.hpp"
#include "platform/cloudkv/sqlite_cloud_kv.hpp"
#include "platform/consent/consent_store.hpp"
#include "platform/device/user_defaults.hpp"
#include "platform/gamecenter/progress_store.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/store/store_rows.hpp"
#include "platform/store/store_state.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

namespace fs = std::filesystem;

// The fixture in the source tree, which the tests read as plain files. SQLite opens only the copy
// that SetUp makes of it.
const fs::path kFixture = TREL_OLD_DEVICE;
// The identifiers below are those recorded in the fixture, so they change together with it. This
// one is also the name of the account's folder under cloud/.
const std::string kAccountId = "33dc8146-a1ff-4556-b652-4b44911e1995";
const std::string kPlayer = "G:1000000001";
const std::string kCoins = "0b2f2015-2f3e-4bdc-83a6-7e455f912191";
const std::string kNoAds = "a6f2f47f-64a2-4519-b49a-95d5316dc0bf";
const std::string kClub = "de7911f8-9201-465e-9d64-bfc2d7258314";

// Every store of the folder, by its path in it, and the schema its piece opens it at.
const std::map<std::string, const sqlite::Schema *> &stores() {
    // Built once, at the first call, and handed out by reference. The same relative path finds a
    // store in the old folder, in a new one and in a snapshot of the folder's contents.
    static const std::map<std::string, const sqlite::Schema *> all = {
        {"store/transactions.sqlite", &store::kTransactionsSchema},
        {"store/purchases.sqlite", &store::kPurchasesSchema},
        {"cloud-accounts/player/account.sqlite", &kCloudAccountSchema},
        {"cloud/" + kAccountId + "/local.sqlite", &kCloudDeviceCopySchema},
        {"gamecenter/gamecenter.sqlite", &gamecenter::kProgressSchema},
        {"consent/consent.db", &kConsentSchema},
    };
    return all;
}

// The stores here are looked at by the test alone.
SqliteCloudOptions unwatched() {
    SqliteCloudOptions options;
    options.watch = false;
    return options;
}

// The header is 16 bytes with its closing zero, so the length is given outright: without it the
// string would stop at 15 characters and never match. A file shorter than that fails the read and
// counts as no store.
bool is_sqlite_file(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof head);
    return in && std::string(head, sizeof head) == std::string("SQLite format 3\0", 16);
}

// Read with SQLite alone, so that nothing of ours stands between the test and the file.
struct Raw {
    // A constructor can't use the ASSERT macros, which return from the function, so a failed
    // opening is only recorded and the object still comes into being.
    explicit Raw(const fs::path &file) {
        std::string uri = "file:" + file.string() + "?mode=ro";
        EXPECT_EQ(
            sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
            SQLITE_OK)
            << file;
    }
    ~Raw() { sqlite3_close(handle); }
    // Each row becomes one string with its columns joined by "|", so a row of 1 and 2 reads "1|2".
    // NULL gives an empty column and can't be told from empty text. If the statement doesn't
    // compile, s stays null: the loop is skipped and finalizing null does nothing.
    std::vector<std::string> rows(const char *sql) const {
        std::vector<std::string> out;
        sqlite3_stmt *s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(handle, sql, -1, &s, nullptr), SQLITE_OK) << sql;
        while (s && sqlite3_step(s) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                // SQLite owns this text and may drop it at the next step, so it is copied into the
                // row at once.
                const unsigned char *text = sqlite3_column_text(s, i);
                row +=
                    (i ? "|" : "") + std::string(text ? reinterpret_cast<const char *>(text) : "");
            }
            out.push_back(row);
        }
        sqlite3_finalize(s);
        return out;
    }
    // -1 stands for a version that could not be read, which keeps it apart from the 0 of a store
    // that never had one set.
    int version() const {
        auto r = rows("PRAGMA user_version");
        return r.size() == 1 ? std::stoi(r[0]) : -1;
    }
    // The tables and indexes with the text that made them.
    std::vector<std::string> schema() const {
        // Sorted, so the order in which tables and indexes were made doesn't matter. SQLite keeps
        // the text of each CREATE statement, so two equal lists agree in the wording of their
        // definitions and not just in the names.
        return rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    }
    sqlite3 *handle = nullptr;
};

// A file that can't be opened gives an empty string, the same as an empty file.
std::string bytes_of(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> contents_of(const fs::path &folder) {
    // Paths are kept relative to the folder, so two snapshots compare equal only if they have the
    // same files with the same bytes. A file that appears or vanishes shows as a difference;
    // directories and sockets are left out.
    std::map<std::string, std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            out[fs::relative(entry.path(), folder).string()] = bytes_of(entry.path());
    return out;
}

class OldDevice : public ::testing::Test {
  protected:
    // Each test gets its own copy of the fixture, so one that upgrades or alters stores affects
    // neither the source tree nor the other tests. The permissions are set on the top folder
    // alone, to the owner's full rights and nothing more.
    void SetUp() override {
        fs::copy(kFixture, device_, fs::copy_options::recursive);
        fs::permissions(device_, fs::perms::owner_all, fs::perm_options::replace);
    }
    // Opens every store through its own piece, as a trel starting on the folder does.
    void open_every_store() {
        // Nothing opened here is kept: each store is a temporary that goes when its check is done.
        // When this returns the stores have been upgraded and closed, and a test can open them
        // afresh.
        std::string why;
        EXPECT_TRUE(store::open_transactions_file(device_ / "store", &why)) << why;
        EXPECT_TRUE(store::open_purchases_file(device_ / "store", &why)) << why;
        EXPECT_TRUE(SqliteCloudKeyValueStore::open(device_ / "cloud-accounts" / "player",
                                                   device_ / "cloud", unwatched(), &why))
            << why;
        // These last two pieces report a failed opening through use: achievements() comes back
        // empty with the reason in why, and persistent() is false when the consent state is held
        // in memory only.
        EXPECT_TRUE(gamecenter::ProgressStore(device_ / "gamecenter").achievements(kPlayer, &why))
            << why;
        FileUserDefaults defaults(user_defaults_file(device_));
        EXPECT_TRUE(ConsentStore(device_ / "consent", defaults).persistent());
    }

    // device_ is computed from tmp_, and members are initialised in the order they are declared,
    // so tmp_ has to stay first.
    test::TempDir tmp_;
    const fs::path device_ = tmp_.path() / "device";
};

// The source tree's copy is never opened with SQLite: a reader makes files beside a store.
TEST_F(OldDevice, TheFixtureHoldsEveryStoreAtVersionZero) {
    // One set is gathered from the files by their header, the other from stores(). Comparing them
    // catches a store added to the fixture but not to the list, and one listed but missing from
    // the fixture.
    std::set<std::string> found, listed;
    for (const auto &entry : fs::recursive_directory_iterator(kFixture))
        if (entry.is_regular_file() && is_sqlite_file(entry.path()))
            found.insert(fs::relative(entry.path(), kFixture).string());
    for (const auto &[path, schema] : stores()) {
        listed.insert(path);
        // Read from the test's copy. SQLite reports 0 for a file whose version was never set.
        EXPECT_EQ(Raw(device_ / path).version(), 0) << path << ": made again by a newer build?";
    }
    EXPECT_EQ(found, listed) << "each store of the fixture is in this test's list";
    // Files that a running store leaves beside it don't belong in the fixture. A write-ahead log,
    // for one, could hold rows that the main file lacks.
    for (const auto &entry : fs::recursive_directory_iterator(kFixture)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("lock") ||
                     entry.is_socket())
            << name;
    }
}

TEST_F(OldDevice, EveryStoreOpensAtTodaysSchemaTheSameAsANewStore) {
    // The old folder is brought up to date first; the same pieces then make a second folder from
    // nothing, and the two are compared store by store.
    open_every_store();
    test::TempDir fresh;
    // Only the path is named here; the pieces create the folders they need below it.
    const fs::path made = fresh.path() / "device";
    std::string why;
    {
        ASSERT_TRUE(store::open_transactions_file(made / "store", &why)) << why;
        ASSERT_TRUE(store::open_purchases_file(made / "store", &why)) << why;
        // Kept in a variable, unlike the others, because the place of its device copy has to be
        // asked for.
        auto cloud = SqliteCloudKeyValueStore::open(made / "cloud-accounts" / "player",
                                                    made / "cloud", unwatched(), &why);
        ASSERT_TRUE(cloud) << why;
        // The new account has an identifier of its own: its device copy is under that name.
        fs::rename(cloud->localFile().parent_path(), made / "cloud" / kAccountId);
        ASSERT_TRUE(gamecenter::ProgressStore(made / "gamecenter").achievements(kPlayer, &why));
        FileUserDefaults defaults(user_defaults_file(made));
        ASSERT_TRUE(ConsentStore(made / "consent", defaults).persistent());
    }
    for (const auto &[path, schema] : stores()) {
        SCOPED_TRACE(path);
        Raw old(device_ / path), now(made / path);
        EXPECT_EQ(old.version(), schema->version());
        EXPECT_EQ(now.version(), schema->version());
        // A schema at version 0 would let the two checks above pass for a store that was never
        // given a version.
        EXPECT_GE(schema->version(), 1);
        // An upgraded store has to end with the same definitions as a new one, so a step that
        // reaches the same columns by differently worded SQL still fails here.
        EXPECT_EQ(old.schema(), now.schema());
        // A sound file gives the single row "ok"; otherwise the rows describe the damage.
        EXPECT_EQ(old.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }
}

TEST_F(OldDevice, EveryStoreKeepsWhatItHeld) {
    // The stores are upgraded and closed here, so the reads below open files already at today's
    // schema. The data has to survive both the upgrade and a second opening.
    open_every_store();
    std::string why;

    auto transactions = store::open_transactions_file(device_ / "store", &why);
    ASSERT_TRUE(transactions) << why;
    std::vector<std::string> bought;
    for (const store::TransactionRow &row :
         store::transaction_rows(*transactions, store::Rows::All)) {
        const store::Transaction &t = row.transaction;
        // Each row is flattened into one string, so the single comparison after the loop covers
        // identifier, product, kind, state and the finished mark, along with the number of rows
        // and their order.
        bought.push_back(t.transactionIdentifier + " " + t.productIdentifier + " " +
                         store::product_kind_name(row.kind) + " " +
                         store::transaction_state_name(t.state) +
                         (row.finished ? " finished" : ""));
        EXPECT_EQ(t.originalTransactionIdentifier, t.transactionIdentifier);
        EXPECT_FALSE(row.refunded) << "version 2's columns start empty";
        EXPECT_EQ(row.issue, store::PurchaseIssue::None);
    }
    EXPECT_EQ(bought, (std::vector<std::string>{
                          kCoins + " com.trel.demo.coins100 Consumable purchased finished",
                          kNoAds + " com.trel.demo.noads NonConsumable purchased finished",
                          kClub + " com.trel.demo.club.monthly AutoRenewable purchased finished"}));
    auto subscriptions = store::subscription_rows(*transactions);
    // The size is asserted before the first element is used; a missing row would otherwise be read
    // out of range.
    ASSERT_EQ(subscriptions.size(), 1u);
    EXPECT_EQ(subscriptions[0].product, "com.trel.demo.club.monthly");
    EXPECT_EQ(subscriptions[0].original, kClub);
    EXPECT_DOUBLE_EQ(subscriptions[0].expires, 1801771637.487);
    EXPECT_TRUE(subscriptions[0].renews);
    // The present moment is passed in, so the count of the year's reviews doesn't depend on the
    // day the test runs.
    EXPECT_EQ(store::reviews_in_last_year(*transactions, 1799093300.0), 1);
    EXPECT_FALSE(subscriptions[0].retryUntil);
    EXPECT_FALSE(subscriptions[0].graceUntil);
    // Version 2's columns take what a refund and a billing retry keep.
    ASSERT_TRUE(transactions->exec("UPDATE transactions SET refunded = 1799093400000, issue = 2"));
    ASSERT_TRUE(transactions->exec("UPDATE subscriptions SET retry_until = 1801771700000"));
    // The columns hold whole milliseconds and the rows give seconds: 1799093400000 written above
    // is read back as 1799093400.0. The updates have no WHERE clause, so it is enough to look at
    // one transaction.
    EXPECT_DOUBLE_EQ(*store::transaction_row(*transactions, kNoAds)->refunded, 1799093400.0);
    EXPECT_EQ(store::transaction_row(*transactions, kNoAds)->issue, store::PurchaseIssue::Resolved);
    EXPECT_DOUBLE_EQ(*store::subscription_rows(*transactions)[0].retryUntil, 1801771700.0);

    auto purchases = store::open_purchases_file(device_ / "store", &why);
    ASSERT_TRUE(purchases) << why;
    auto waiting = store::waiting_rows(*purchases);
    ASSERT_EQ(waiting.size(), 1u) << "coins and no-ads were popped, the club was not";
    EXPECT_EQ(waiting[0].sku, "com.trel.demo.club.monthly");
    EXPECT_EQ(waiting[0].list, store::SkuList::Purchased);

    // The account is opened on its own first, to see its identifier, generation and entries
    // directly, before the cloud store reads the same values through its device copy.
    auto account = CloudAccount::open(device_ / "cloud-accounts" / "player", &why);
    ASSERT_TRUE(account) << why;
    EXPECT_EQ(account->id(), kAccountId);
    EXPECT_EQ(account->generation(), 3);
    // A removed key still has an entry, only without a value, and it counts among the three.
    std::map<std::string, std::string> entries;
    for (const CloudAccountEntry &e : account->entries())
        entries[e.key] = e.value ? e.value->bytes : "(removed)";
    // Counted before the lookups below, because operator[] adds a key that it doesn't find.
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries["slot_0"], "level 7, 120 gems");
    EXPECT_EQ(entries["slot_1"], "level 2, 5 gems");
    account.reset();

    auto cloud = SqliteCloudKeyValueStore::open(device_ / "cloud-accounts" / "player",
                                                device_ / "cloud", unwatched(), &why);
    ASSERT_TRUE(cloud) << why;
    EXPECT_EQ(cloud->deviceId(), "80cdbeb2-584c-47c1-9ea9-535176d9292d");
    // The device copy is still found in the folder named after the account's identifier, so the
    // upgrade did not start a new one.
    EXPECT_EQ(cloud->localFile(), device_ / "cloud" / kAccountId / "local.sqlite");
    EXPECT_EQ(cloud->stringForKey("slot_0"), "level 7, 120 gems");
    EXPECT_EQ(cloud->stringForKey("slot_1"), "level 2, 5 gems");
    EXPECT_EQ(cloud->deviceNote("qocloud.marker"), "2083698197177398744");
    EXPECT_TRUE(cloud->synchronize()) << "nothing pending, the account up to date";
    // Read again after synchronizing, to show that the exchange with the account did not replace
    // the value.
    EXPECT_EQ(cloud->stringForKey("slot_0"), "level 7, 120 gems");
    cloud.reset();

    gamecenter::ProgressStore progress(device_ / "gamecenter");
    auto achievements = progress.achievements(kPlayer, &why);
    ASSERT_TRUE(achievements) << why;
    // Asserted, not just expected, because the next lines index into the list. The same goes for
    // the scores, which come with the higher value first.
    ASSERT_EQ(achievements->size(), 1u);
    EXPECT_EQ((*achievements)[0].identifier, "first_win");
    EXPECT_DOUBLE_EQ((*achievements)[0].percentComplete, 100.0);
    auto scores = progress.scores(kPlayer, "high", false, &why);
    ASSERT_TRUE(scores) << why;
    ASSERT_EQ(scores->size(), 2u);
    EXPECT_EQ((*scores)[0].value, 4200);
    EXPECT_EQ((*scores)[1].value, 3100);

    FileUserDefaults defaults(user_defaults_file(device_));
    ConsentStore consent(device_ / "consent", defaults);
    ConsentState state;
    std::string deviceId;
    // read() fills both variables, and they mean something only when it returns true.
    ASSERT_TRUE(consent.read(state, deviceId));
    EXPECT_EQ(state.status, 3);
    EXPECT_EQ(state.decision, ConsentDecision::Consented);
    EXPECT_TRUE(state.privacyOptionsRequired);
    EXPECT_EQ(deviceId, "3CA61AC9-ABE3-436B-BD5D-8A95D173B782");
    // The database and the user defaults agree after the upgrade here; the next test asks the same
    // of a folder that was not upgraded.
    EXPECT_TRUE(ConsentStore::storedKeysAgree(device_ / "consent" / "consent.db", defaults));
}

TEST_F(OldDevice, TheFolderReadersReadItAsItIsAndChangeNothing) {
    // open_every_store() is not called in this test: the readers get the stores at version 0, and
    // the snapshot is what the folder has to equal afterwards.
    const auto before = contents_of(device_);
    // The moment is fixed, as in the test above, so the subscription and review results stay the
    // same whenever this runs.
    nlohmann::json state = store::read_store_folder(device_ / "store", 1799093300.0);
    ASSERT_EQ(state["transactions"].size(), 3u) << state.dump();
    EXPECT_EQ(state["transactions"][2]["id"], kClub);
    ASSERT_EQ(state["subscriptions"].size(), 1u) << state.dump();
    ASSERT_EQ(state["waiting"].size(), 1u) << state.dump();
    EXPECT_EQ(state["reviews_in_last_year"], 1);
    FileUserDefaults defaults(user_defaults_file(device_));
    EXPECT_TRUE(ConsentStore::storedKeysAgree(device_ / "consent" / "consent.db", defaults));
    // Compared before the loop below opens the stores with SQLite, which can itself leave files
    // beside a store.
    EXPECT_EQ(contents_of(device_), before);
    for (const auto &[path, schema] : stores())
        EXPECT_EQ(Raw(device_ / path).version(), 0) << path;
}

TEST_F(OldDevice, AStoreOfANewerTrelIsRefusedByItsPieceAndLeftAsItIs) {
    // SQLite alone raises each store's version to one past today's and leaves the tables as they
    // are, so the number is the only ground for refusal.
    for (const auto &[path, schema] : stores()) {
        sqlite3 *handle = nullptr;
        ASSERT_EQ(sqlite3_open((device_ / path).c_str(), &handle), SQLITE_OK);
        std::string sql = "PRAGMA user_version = " + std::to_string(schema->version() + 1);
        EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(handle);
    }
    // Taken after the versions were raised, so that this change is not counted as one made by the
    // pieces.
    const auto before = contents_of(device_);
    // Builds the whole message expected for a store: its full path, the version found in it and
    // the version this trel knows. A path that isn't in stores() throws from at().
    auto refusal = [&](const std::string &path) {
        const int version = stores().at(path)->version();
        return (device_ / path).string() + ": made by a newer trel: its schema version is " +
               std::to_string(version + 1) + ", this trel's is " + std::to_string(version) +
               "; left as it is";
    };

    std::string why;
    EXPECT_FALSE(store::open_transactions_file(device_ / "store", &why));
    EXPECT_EQ(why, refusal("store/transactions.sqlite"));
    EXPECT_FALSE(store::open_purchases_file(device_ / "store", &why));
    EXPECT_EQ(why, refusal("store/purchases.sqlite"));
    // The account is opened by itself here, since the cloud store needs it before it gets to the
    // device copy.
    EXPECT_FALSE(CloudAccount::open(device_ / "cloud-accounts" / "player", &why));
    EXPECT_EQ(why, refusal("cloud-accounts/player/account.sqlite"));
    EXPECT_FALSE(gamecenter::ProgressStore(device_ / "gamecenter").achievements(kPlayer, &why));
    EXPECT_EQ(why, refusal("gamecenter/gamecenter.sqlite"));
    {
        // The consent store has no reason string to fill, so its refusal is read from the log. The
        // capture starts before the store is made and ends with the block, and the refusal has to
        // be the only line in it.
        test::LogCapture log;
        FileUserDefaults defaults(user_defaults_file(device_));
        EXPECT_FALSE(ConsentStore(device_ / "consent", defaults).persistent());
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"consent: " + refusal("consent/consent.db") +
                                           "; the consent state is kept in memory "
                                           "only"});
    }
    // The device copy, with the account at this trel's version again.
    {
        // Only the account's version is put back. The device copy keeps its newer one, so the
        // refusal that follows has to name the copy and not the account.
        sqlite3 *handle = nullptr;
        ASSERT_EQ(sqlite3_open((device_ / "cloud-accounts/player/account.sqlite").c_str(), &handle),
                  SQLITE_OK);
        std::string sql = "PRAGMA user_version = " + std::to_string(kCloudAccountSchema.version());
        EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(handle);
    }
    const std::string copy = "cloud/" + kAccountId + "/local.sqlite";
    EXPECT_FALSE(SqliteCloudKeyValueStore::open(device_ / "cloud-accounts" / "player",
                                                device_ / "cloud", unwatched(), &why));
    EXPECT_EQ(why, refusal(copy));

    // The account is left out of both sides, because the test rewrote its version after the
    // snapshot and the cloud store then opened it. The lock file is left out too, as it is no
    // store. Everything else has to match byte for byte.
    auto after = contents_of(device_);
    after.erase("cloud-accounts/player/account.sqlite");
    after.erase("cloud/" + kAccountId + "/lock");
    auto expected = before;
    expected.erase("cloud-accounts/player/account.sqlite");
    EXPECT_EQ(after, expected) << "no store of a newer trel changed";
}

} // namespace
} // namespace trel::platform

// The SQLite cloud store with watching off: typed values, limits, persistence, and the
// exchange between devices of one account through synchronize().
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "platform/cloudkv/cloud_rows.hpp"
#include "platform/cloudkv/sqlite_cloud_kv.hpp"
#include "platform/sqlite/database.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

namespace fs = std::filesystem;

// Collects what one device's store announces, with the mutex guarding the list because the store
// calls its observers on a thread of its own. A Device opens its store, registers an observer that
// appends here, and hands the list out through heard(). The tests write on one device, synchronize
// it, then synchronize or pull on another, and compare values and announcements. Nothing moves
// between devices until one of those calls is made, as watching is off.
struct Heard {
    std::mutex mutex;
    std::vector<CloudExternalChange> changes;
};

// One device of an account: its store over its own device folder, and what it heard.
class Device {
  public:
    // Without an account the store works on local values only. The limits are kept so that a
    // reopened store gets the same ones.
    Device(std::optional<fs::path> account, fs::path folder, CloudLimits limits = {})
        : account_(std::move(account)), folder_(std::move(folder)), limits_(limits) {
        open();
    }
    // Closing here matters because heard_ is declared after store_ and so is destroyed first. The
    // observer writes into heard_, so the store has to be gone before that.
    ~Device() { close(); }

    // Kept out of the constructor because ASSERT_TRUE returns from the enclosing function and so
    // needs one that returns void. Tests also call it to reopen the store after close().
    void open() {
        std::string error;
        store_ = SqliteCloudKeyValueStore::open(account_, folder_ / "cloud",
                                                {limits_, /*watch=*/false, {}}, &error);
        ASSERT_TRUE(store_) << error;
        // The observer is registered with the store object, so every open() has to add it again.
        // What was heard stays in the Device and outlives a reopening.
        store_->addObserver([this](const CloudExternalChange &c) {
            std::lock_guard lock(heard_.mutex);
            heard_.changes.push_back(c);
        });
    }
    // Must come before another open(): the assignment there opens the new store while the old one
    // still exists, and a device copy can be open in one store only.
    void close() { store_.reset(); }
    SqliteCloudKeyValueStore &operator*() { return *store_; }
    // Lets a test write a->setString() for the store and a.heard() for the device around it.
    SqliteCloudKeyValueStore *operator->() { return store_.get(); }

    // The notifications delivered so far, taken.
    std::vector<CloudExternalChange> heard() {
        // The flush comes before the lock: it waits for observers, and the observer needs this
        // same mutex, so flushing with the lock held would deadlock.
        store_->flushNotifications();
        std::lock_guard lock(heard_.mutex);
        // Leaves an empty list behind, so the next call returns only what was announced since this
        // one.
        return std::exchange(heard_.changes, {});
    }

  private:
    std::optional<fs::path> account_;
    fs::path folder_;
    CloudLimits limits_;
    std::unique_ptr<SqliteCloudKeyValueStore> store_;
    Heard heard_;
};

// Two devices of one account, each with a folder of its own since they may not share a copy. The
// order of the members counts: the paths are built from tmp, and both devices close before tmp is
// destroyed.
class SqliteStoreTest : public ::testing::Test {
  protected:
    test::TempDir tmp;
    fs::path account = tmp.path() / "accounts" / "alice";
    Device a{account, tmp.path() / "device-a"};
    Device b{account, tmp.path() / "device-b"};
};

// Property list nodes are compared as XML text, because comparing the pointers would only tell
// whether they are the same node. A null node and a failed conversion give different texts.
std::string xml_of(const Plist &p) {
    return p ? plist_to_xml(p.get()).value_or("(none)") : "(null)";
}

TEST_F(SqliteStoreTest, ValuesKeepTheirTypeAcrossDevices) {
    Plist dict(plist_new_dict());
    // The dictionary takes ownership of the node it is given, so only the outer containers are
    // wrapped in Plist.
    plist_dict_set_item(dict.get(), "n", plist_new_uint(42));
    // The length is passed because the data starts with a NUL byte and would be empty if measured
    // as a C string.
    plist_dict_set_item(dict.get(), "d", plist_new_data("\0\1\2", 3));
    Plist array(plist_new_array());
    plist_array_append_item(array.get(), plist_new_real(1.25));
    plist_array_append_item(array.get(), plist_new_bool(0));
    Plist str(plist_new_string("typed string"));
    ASSERT_TRUE(a->setObject("dict", dict.get()));
    ASSERT_TRUE(a->setObject("array", array.get()));
    ASSERT_TRUE(a->setObject("str", str.get()));
    ASSERT_TRUE(a->setString("plain", "text"));
    ASSERT_TRUE(a->synchronize());
    ASSERT_TRUE(b->synchronize());
    // The same checks run on the writer, which reads its own copy, and on the reader, which got
    // everything through the account.
    for (Device *d : {&a, &b}) {
        EXPECT_EQ(xml_of((*d)->objectForKey("dict")), xml_of(dict));
        EXPECT_EQ(xml_of((*d)->objectForKey("array")), xml_of(array));
        EXPECT_EQ((*d)->stringForKey("dict"), std::nullopt) << "a dictionary is no string";
        EXPECT_EQ((*d)->stringForKey("str"), "typed string") << "a string node is a string";
        EXPECT_EQ((*d)->stringForKey("plain"), "text");
        EXPECT_EQ(xml_of((*d)->objectForKey("plain")), xml_of(Plist(plist_new_string("text"))));
        EXPECT_EQ((*d)->objectForKey("absent"), nullptr);
    }
    CloudSnapshot snap = b->dictionaryRepresentation();
    std::vector<std::string> keys;
    for (auto &[k, v] : snap)
        keys.push_back(k);
    // The keys are expected in sorted order, not in the order they were written, which was dict,
    // array, str, plain.
    EXPECT_EQ(keys, (std::vector<std::string>{"array", "dict", "plain", "str"}));
}

// A write over a limit is not applied, and the log says why in one line.
TEST_F(SqliteStoreTest, WritesOverTheLimitsAreNotApplied) {
    struct Case {
        std::string key;
        std::size_t valueBytes;
        const char *refused; // the one log line of a refused write; null when it is applied
    };
    // The cases run in order on one store, so the total carries over. The first entry takes 64 + 1
    // = 65 bytes; the big one takes 3 for its name and 1048508 for its text, which makes exactly
    // 1048576. Then "more" would add 5 bytes and is refused, while a 10 byte "big" brings the
    // total down to 78.
    const Case cases[] = {
        {std::string(64, 'k'), 1, nullptr},
        {std::string(65, 'k'), 1,
         "cloud: slot \"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\" "
         "refused: the slot name must be UTF-8 text of 1 to 64 bytes without NUL (this one is "
         "65 bytes)"},
        {"", 1,
         "cloud: slot \"\" refused: the slot name must be UTF-8 text of 1 to 64 bytes without "
         "NUL (this one is 0 bytes)"},
        {"\xff", 1, "cloud: slot \"\ufffd\" refused: the slot name must be UTF-8 text"},
        {"big", 1024 * 1024 + 1,
         "cloud: slot \"big\" refused: the text is 1048577 bytes, over the cloud's 1048576 a "
         "value may have"},
        {"big", 1024 * 1024 - 3 - 65, nullptr}, // with the first entry, exactly 1 MB
        {"more", 1,                             // the total is full now
         "cloud: slot \"more\" refused: the store is full: the write would go over its 1024 "
         "keys or 1048576 bytes"},
        {"big", 10, nullptr}, // replacing within the total is fine
    };
    for (const Case &c : cases) {
        // A new capture for each case, so the line count below covers this one write.
        test::LogCapture log;
        EXPECT_EQ(a->setString(c.key, std::string(c.valueBytes, 'v')), !c.refused) << c.key;
        // Comparing the size as well tells the newly written text from an older one under the same
        // name, as with the last "big".
        EXPECT_EQ(a->stringForKey(c.key).has_value() &&
                      a->stringForKey(c.key)->size() == c.valueBytes,
                  !c.refused)
            << c.key;
        if (c.refused) {
            ASSERT_EQ(log.lines().size(), 1u) << log.text();
            // rfind with position 0 can match only at the start, so this is a prefix test and the
            // line may go on after the expected text.
            EXPECT_EQ(log.lines()[0].rfind(c.refused, 0), 0u) << log.text();
        } else {
            EXPECT_EQ(log.lines().size(), 0u) << log.text();
        }
    }
}

// The names and values here take 4010 + 1024 = 5034 bytes, far below the byte limit, so it is the
// number of keys that refuses the extra one. Replacing a value needs no new place, and removing a
// key frees one.
TEST_F(SqliteStoreTest, AtMost1024Keys) {
    for (int i = 0; i < 1024; ++i)
        ASSERT_TRUE(a->setString(std::string("k").append(std::to_string(i)), "v")) << i;
    EXPECT_FALSE(a->setString("one-too-many", "v"));
    EXPECT_TRUE(a->setString("k0", "replaced"));
    a->removeObjectForKey("k1");
    EXPECT_TRUE(a->setString("one-too-many", "v"));
    EXPECT_EQ(a->dictionaryRepresentation().size(), 1024u);
}

// Values, removals and notes are in the device's file and survive a reopening. A change made
// before it is still carried to the account by the first synchronize() after it.
TEST_F(SqliteStoreTest, TheDevicesCopyOutlivesTheStore) {
    ASSERT_TRUE(a->setString("kept", "1"));
    ASSERT_TRUE(a->setString("removed", "2"));
    a->removeObjectForKey("removed");
    ASSERT_TRUE(a->setDeviceNote("note", "mine"));
    a.close();
    a.open();
    EXPECT_EQ(a->stringForKey("kept"), "1");
    EXPECT_EQ(a->stringForKey("removed"), std::nullopt);
    EXPECT_EQ(a->deviceNote("note"), "mine");
    // Never synchronised: the account has nothing yet; the change is still pending.
    ASSERT_TRUE(b->synchronize());
    EXPECT_EQ(b->stringForKey("kept"), std::nullopt);
    ASSERT_TRUE(a->synchronize());
    ASSERT_TRUE(b->synchronize());
    EXPECT_EQ(b->stringForKey("kept"), "1");
    EXPECT_EQ(b->deviceNote("note"), std::nullopt) << "notes stay on their device";
    EXPECT_TRUE(a->integrityOk());
    EXPECT_TRUE(b->integrityOk());
}

// Follows one slot through a write, an overwrite and a removal. The first synchronisation of a
// device is announced as InitialSyncChange, a later pull as ServerChange, and the device that made
// a change hears nothing of it.
TEST_F(SqliteStoreTest, SynchronizeCarriesChangesAndPostsTheNotification) {
    ASSERT_TRUE(a->setString("slot_0", "one"));
    ASSERT_TRUE(a->synchronize());
    EXPECT_TRUE(a.heard().empty()) << "a device does not hear its own writes";

    ASSERT_TRUE(b->synchronize());
    EXPECT_EQ(b->stringForKey("slot_0"), "one");
    std::vector<CloudExternalChange> heard = b.heard();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].reason, CloudChangeReason::InitialSyncChange);
    EXPECT_EQ(heard[0].changedKeys, std::vector<std::string>{"slot_0"});

    ASSERT_TRUE(a->setString("slot_0", "two"));
    // Removing a key that does not exist must not show up on the other device: b hears of slot_0
    // alone below.
    a->removeObjectForKey("never-there");
    ASSERT_TRUE(a->synchronize());
    b->pullFromAccount(); // what the watcher does
    EXPECT_EQ(b->stringForKey("slot_0"), "two");
    heard = b.heard();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].reason, CloudChangeReason::ServerChange);
    EXPECT_EQ(heard[0].changedKeys, std::vector<std::string>{"slot_0"});

    b->removeObjectForKey("slot_0");
    ASSERT_TRUE(b->synchronize());
    ASSERT_TRUE(a->synchronize());
    EXPECT_EQ(a->stringForKey("slot_0"), std::nullopt) << "removals reach the other devices";
    heard = a.heard();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].changedKeys, std::vector<std::string>{"slot_0"});
    EXPECT_TRUE(b.heard().empty());
}

// For settle: a notification not yet delivered is work in flight until its observers have run.
TEST_F(SqliteStoreTest, ANotificationNotYetDeliveredIsInFlightForSettle) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    // The observer blocks until the test releases it, which holds the delivery open while
    // settleState() is asked. It runs on another thread, or synchronize() below would not return.
    // A promise can be set only once, so this relies on a single notification.
    b->addObserver([&, released](const CloudExternalChange &) {
        entered.set_value();
        released.wait();
    });
    std::vector<std::string> busy, waiting;
    b->settleState(busy, waiting);
    EXPECT_TRUE(busy.empty());
    ASSERT_TRUE(a->setString("slot_0", "one"));
    ASSERT_TRUE(a->synchronize());
    ASSERT_TRUE(b->synchronize());
    // Waits until the observer is really running, so that the next look finds the delivery under
    // way and not finished.
    entered.get_future().wait();
    b->settleState(busy, waiting);
    EXPECT_EQ(busy, std::vector<std::string>{"1 change notification to deliver"});
    EXPECT_TRUE(waiting.empty());
    // The release has to come before the flush, which would otherwise wait for an observer that is
    // itself waiting.
    release.set_value();
    b->flushNotifications();
    busy.clear();
    b->settleState(busy, waiting);
    EXPECT_TRUE(busy.empty()) << busy.front();
}

// The time of the write decides, not the time of the synchronisation. Device b writes second in
// both rounds, so its text must win whether it reaches the account before or after the text from
// a.
TEST_F(SqliteStoreTest, TheLaterWriteWinsWhoeverSynchronisesFirst) {
    for (bool laterSyncsFirst : {false, true}) {
        SCOPED_TRACE(laterSyncsFirst);
        ASSERT_TRUE(a->setString("k", "earlier"));
        ASSERT_TRUE(b->setString("k", "later"));
        if (laterSyncsFirst) {
            ASSERT_TRUE(b->synchronize());
            ASSERT_TRUE(a->synchronize());
        } else {
            ASSERT_TRUE(a->synchronize());
            ASSERT_TRUE(b->synchronize());
        }
        // When a synchronised first, the account did not have b's write yet, so a needs another
        // turn to get it.
        ASSERT_TRUE(a->synchronize());
        EXPECT_EQ(a->stringForKey("k"), "later");
        EXPECT_EQ(b->stringForKey("k"), "later");
    }
}

// A pull brings in "other" but skips "k", which has a local write still waiting. synchronize()
// then compares the two writes of "k", and b's wins because it was made after a's.
TEST_F(SqliteStoreTest, AWatchedChangeLeavesAnUnsynchronisedLocalWriteAlone) {
    ASSERT_TRUE(b->setString("other", "x"));
    ASSERT_TRUE(a->setString("k", "mine, later"));
    ASSERT_TRUE(b->synchronize());
    ASSERT_TRUE(b->setString("k", "theirs"));
    ASSERT_TRUE(b->synchronize());
    a->pullFromAccount();
    EXPECT_EQ(a->stringForKey("other"), "x");
    EXPECT_EQ(a->stringForKey("k"), "mine, later") << "the local write is not lost to a pull";
    ASSERT_TRUE(a->synchronize());
    EXPECT_EQ(a->stringForKey("k"), "theirs") << "then the later write wins";
}

// Each device holds two keys, within its own limit of three, so no local write is refused. The
// account takes c1 and c2, then d1 as the third; d2 would be the fourth, so it is refused and
// taken back on d.
TEST_F(SqliteStoreTest, TheAccountRefusesWhatGoesOverItsLimits) {
    CloudLimits small;
    small.maxKeys = 3;
    Device c{account, tmp.path() / "device-c", small};
    Device d{account, tmp.path() / "device-d", small};
    ASSERT_TRUE(c->setString("c1", "x"));
    ASSERT_TRUE(c->setString("c2", "x"));
    ASSERT_TRUE(d->setString("d1", "x"));
    ASSERT_TRUE(d->setString("d2", "x"));
    ASSERT_TRUE(c->synchronize());
    ASSERT_TRUE(d->synchronize());
    EXPECT_EQ(d->stringForKey("d1"), "x");
    EXPECT_EQ(d->stringForKey("d2"), std::nullopt) << "the refused write is undone";
    EXPECT_EQ(d->stringForKey("c1"), "x");
    std::vector<CloudExternalChange> heard = d.heard();
    bool quota = false;
    // Device d may hear of the incoming keys as well, so the quota notice is looked for among all
    // its notifications and not at a fixed place.
    for (const CloudExternalChange &h : heard)
        if (h.reason == CloudChangeReason::QuotaViolationChange)
            quota = h.changedKeys == std::vector<std::string>{"d2"};
    EXPECT_TRUE(quota);
    std::string error;
    auto acc = CloudAccount::open(account, &error);
    ASSERT_TRUE(acc) << error;
    EXPECT_EQ(acc->entries().size(), 3u);
}

// Opens the very folder that device a already holds; the result is null and the error tells why.
TEST_F(SqliteStoreTest, OneStorePerDeviceCopy) {
    std::string error;
    auto second = SqliteCloudKeyValueStore::open(account, tmp.path() / "device-a" / "cloud",
                                                 {{}, false, {}}, &error);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(error.find("open in another store"), std::string::npos) << error;
}

// Writes straight into the account without a device store. The limits hold here too: a name of 65
// bytes and a text one byte over 1048576 are both refused.
TEST_F(SqliteStoreTest, ToolWritesReachTheDevices) {
    std::string error;
    auto acc = CloudAccount::open(account, &error);
    ASSERT_TRUE(acc) << error;
    Plist dict(plist_new_dict());
    plist_dict_set_item(dict.get(), "legacy", plist_new_bool(1));
    ASSERT_TRUE(acc->write("old_save", CloudValue::from_plist(dict.get()), "tool", {}, &error))
        << error;
    EXPECT_FALSE(acc->write(std::string(65, 'k'), CloudValue::string("x"), "tool", {}, &error));
    EXPECT_FALSE(acc->write("huge", CloudValue::string(std::string(1024 * 1024 + 1, 'x')), "tool",
                            {}, &error));
    ASSERT_TRUE(a->synchronize());
    EXPECT_EQ(xml_of(a->objectForKey("old_save")), xml_of(dict));
    EXPECT_TRUE(acc->integrityOk());
}

TEST_F(SqliteStoreTest, AFailedSynchronizeLogsSqlitesReason) {
    ASSERT_TRUE(a->setString("k", "v"));
    {
        // The scope closes this second connection before a synchronizes, so the failure comes from
        // the dropped table and not from a database still in use.
        std::string error;
        auto db = sqlite::Database::open(account / "account.sqlite", sqlite::Durability::PowerCut,
                                         kCloudAccountSchema, &error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(db->exec("DROP TABLE meta")) << db->error();
    }
    test::LogCapture log;
    EXPECT_FALSE(a->synchronize());
    EXPECT_TRUE(log.contains("the cloud store could not synchronize: " +
                             (account / "account.sqlite").string() + ": no such table: meta"))
        << log.text();
    EXPECT_EQ(a->stringForKey("k"), "v") << "the write stays in the device's copy";
}

// With no account synchronize() still succeeds, but has nothing to announce. The inner scope
// closes the first store so that the second can open the same copy and find the value.
TEST(SqliteStoreNoAccount, AStoreWithoutAccountKeepsItsValuesLocally) {
    test::TempDir tmp;
    {
        Device solo{std::nullopt, tmp.path() / "device"};
        ASSERT_TRUE(solo->setString("k", "v"));
        EXPECT_TRUE(solo->synchronize());
        EXPECT_TRUE(solo.heard().empty());
    }
    Device solo{std::nullopt, tmp.path() / "device"};
    EXPECT_EQ(solo->stringForKey("k"), "v");
    EXPECT_TRUE(fs::exists(tmp.path() / "device" / "cloud" / "no-account" / "local.sqlite"));
}

} // namespace
} // namespace trel::platform

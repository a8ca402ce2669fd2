// QoCloud over the memory store: initialisation, the marker entries, push, sync, delete,
// the change handler, the legacy conversion and bad input.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "api/trel_api_list.hpp"
#include "platform/cloudkv/fake_cloud_kv.hpp"
#include "platform/core/utf8.hpp"
#include "services/qocloud/QoCloud.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

using platform::CloudExternalChange;
using platform::FakeCloudKeyValueStore;
using platform::FakeCloudSource;
using platform::Plist;

// These signature texts are what the tests hand to logs.count to tell which API call a message was
// logged for.
const char *const kSigInit = api::sig::qocloud_initialize.c_str();
const char *const kSigPush = api::sig::qocloud_create_request_push_slot.c_str();
const char *const kSigSync = api::sig::qocloud_create_request_sync_slots.c_str();
const char *const kSigDelete = api::sig::qocloud_create_request_delete_file.c_str();

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The empty text needs its own test: find_first_not_of finds nothing in it either, so it would
// otherwise pass as all digits.
bool all_digits(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// plist_dict_set_item hands each new node over to the dictionary, so the returned Plist owns the
// whole tree and nothing else has to be freed.
Plist sample_dict() {
    Plist dict(plist_new_dict());
    plist_dict_set_item(dict.get(), "level", plist_new_uint(3));
    plist_dict_set_item(dict.get(), "name", plist_new_string("Zoë"));
    return dict;
}

// A macro rather than a constant, because kSampleDictXml joins it to further literals at compile
// time. kPlistHead holds the same text for tests that append a body at run time.
#define PLIST_HEAD                                                                                 \
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"                                                 \
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "                                      \
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"                                        \
    "<plist version=\"1.0\">\n"

const char kPlistHead[] = PLIST_HEAD;
// Must match sample_dict byte for byte, including the tabs and the order in which the keys were
// added. A change to one needs the same change in the other.
const char kSampleDictXml[] = PLIST_HEAD "<dict>\n"
                                         "\t<key>level</key>\n"
                                         "\t<integer>3</integer>\n"
                                         "\t<key>name</key>\n"
                                         "\t<string>Zoë</string>\n"
                                         "</dict>\n"
                                         "</plist>\n";

// Member order matters here. QoCloud is built from the source, the registry and the queue, and the
// source points at the store, so cloud is declared last: it is constructed after them and
// destroyed before them.
class QoCloudTest : public ::testing::Test {
  protected:
    test::LogCapture logs;
    FakeCloudKeyValueStore store;
    FakeCloudSource source{std::string("token"), &store};
    QoRequestManager registry;
    platform::BackgroundQueue queue{2};
    std::unique_ptr<QoCloud> cloud = std::make_unique<QoCloud>(source, registry, queue);

    // Status once the queued work is over.
    int finished(int id) {
        // The wait has to come before the read, or the status could be that of a request still in
        // progress.
        queue.wait_idle();
        return registry.getRequestStatus(id);
    }
    std::string cached(const char *name) { return cloud->getCachedFile(name); }
    int sync(const char *slots, const char *legacy = "") {
        return finished(cloud->createRequestSyncSlots(slots, legacy));
    }
    // Waits after posting, so that work the change handler puts on the queue is over before a test
    // looks at the cache.
    void notify() {
        store.postExternalChange(CloudExternalChange{});
        queue.wait_idle();
    }
    // Finds the marker entries by their form. This works because the slot names used in these
    // tests contain letters, so a key made of digits alone can only be a marker.
    std::vector<std::string> numericKeys() {
        std::vector<std::string> keys;
        for (auto &[key, value] : store.dictionaryRepresentation())
            if (all_digits(key))
                keys.push_back(key);
        return keys;
    }
};

TEST_F(QoCloudTest, CachedReadOfAnUnknownSlotIsTheEmptyText) {
    const char *text = cloud->getCachedFile("slot_0");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
}

TEST_F(QoCloudTest, InitializeWithoutIdentityTokenFails) {
    source.setToken(std::nullopt);
    EXPECT_FALSE(cloud->initialize());
    EXPECT_FALSE(cloud->getStatus());
    EXPECT_EQ(cloud->getLastSync(), 0.0);
    EXPECT_EQ(logs.count(kSigInit,
                         "could not get iCloud ubiquity token. qocloud could not be initialized."),
              1);
    // With no token, initialisation stops before it reaches the store: no observer, no
    // synchronisation and no entry.
    EXPECT_EQ(store.observerCount(), 0u);
    EXPECT_EQ(store.synchronizeCount(), 0);
    EXPECT_EQ(store.size(), 0u);
}

TEST_F(QoCloudTest, InitializeWhoseFirstSynchronisationFailsKeepsTheRegistration) {
    store.setSynchronizeResult(false);
    EXPECT_FALSE(cloud->initialize());
    EXPECT_FALSE(cloud->getStatus());
    EXPECT_EQ(cloud->getLastSync(), 0.0);
    EXPECT_EQ(logs.count(kSigInit, "error syncrhonizing store"), 1);
    // The observer is registered before the first synchronisation and is not taken back when that
    // fails, whereas the marker is written only after a success.
    EXPECT_EQ(store.observerCount(), 1u);
    EXPECT_EQ(store.size(), 0u) << "no marker without a synchronised store";
}

TEST_F(QoCloudTest, InitializeWithoutAStoreFails) {
    source.setStore(nullptr);
    EXPECT_FALSE(cloud->initialize());
    EXPECT_FALSE(cloud->getStatus());
    // A null store is logged with the same message as a synchronisation that fails.
    EXPECT_EQ(logs.count(kSigInit, "error syncrhonizing store"), 1);
}

TEST_F(QoCloudTest, InitializeWritesOneMarkerAndSetsTheDistantPast) {
    ASSERT_TRUE(cloud->initialize());
    EXPECT_TRUE(cloud->getStatus());
    // Success moves the last-sync time from 0.0 to this value, which other tests read as
    // QoCloud::kDistantPast. So 0.0 means never initialised and never synced.
    EXPECT_EQ(cloud->getLastSync(), -62135769600.0);
    EXPECT_EQ(store.synchronizeCount(), 2);
    std::vector<std::string> markers = numericKeys();
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.stringForKey(markers[0]), "random");
    // The device note remembers the marker's key. It lies outside the entries, since size() above
    // still counts one.
    EXPECT_EQ(store.deviceNote(QoCloud::kMarkerNote), markers[0]);
}

TEST_F(QoCloudTest, EachInitialisationReplacesThisDevicesMarker) {
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cloud->initialize());
        std::vector<std::string> markers = numericKeys();
        ASSERT_EQ(markers.size(), 1u);
        seen.insert(markers[0]);
    }
    EXPECT_EQ(seen.size(), 3u) << "a fresh key each time";
    // Every initialisation registers once more: one notification runs the handler thrice.
    EXPECT_EQ(store.observerCount(), 3u);
    int before = store.synchronizeCount();
    notify();
    // Each registration runs the handler, and each run synchronises once, so three registrations
    // give three.
    EXPECT_EQ(store.synchronizeCount() - before, 3);

    // A later run of the game on this device (a new instance over the same copy).
    cloud.reset();
    // The new instance has not seen the old one's marker and shares only the store with it. That
    // one marker is left afterwards shows that replacing it works across instances, not just
    // within one.
    cloud = std::make_unique<QoCloud>(source, registry, queue);
    ASSERT_TRUE(cloud->initialize());
    std::vector<std::string> markers = numericKeys();
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(seen.count(markers[0]), 0u);
}

TEST_F(QoCloudTest, MarkersNeverFillTheKeyLimit) {
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(store.setString(std::string("s").append(std::to_string(i)), "x"));
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(cloud->initialize());
    // 1000 slots and one marker. If each of the 100 initialisations left its marker behind there
    // would be 1100 entries, and the push below could be refused for lack of room.
    EXPECT_EQ(store.size(), 1001u);
    EXPECT_EQ(finished(cloud->createRequestPushSlot("slot_new", "saved")), 0);
    EXPECT_EQ(store.stringForKey("slot_new"), "saved");
}

TEST_F(QoCloudTest, PushWritesTheStoreAndLeavesTheCache) {
    store.setString("slot_0", "old");
    ASSERT_EQ(sync("slot_0"), 0);
    int id = cloud->createRequestPushSlot("slot_0", "new");
    EXPECT_EQ(registry.find(id)->mType(), 302);
    EXPECT_EQ(finished(id), 0);
    EXPECT_EQ(store.stringForKey("slot_0"), "new");
    // The one synchronisation belongs to the push. The sync request before it only read the
    // store's local copy into the cache.
    EXPECT_EQ(store.synchronizeCount(), 1);
    // A push does not touch the cache, so a cached read keeps giving the old text until a sync
    // visits the slot.
    EXPECT_EQ(cached("slot_0"), "old");
    ASSERT_EQ(sync("slot_0"), 0);
    EXPECT_EQ(cached("slot_0"), "new");
}

// The text is written before the synchronisation, so it stays in the store when that fails. The
// failure shows up in the log only, and the status is still 0.
TEST_F(QoCloudTest, PushWhoseSynchronisationFailsIsStillDone) {
    store.setSynchronizeResult(false);
    EXPECT_EQ(finished(cloud->createRequestPushSlot("slot_0", "text")), 0);
    EXPECT_EQ(store.stringForKey("slot_0"), "text");
    EXPECT_EQ(logs.count(kSigPush, "error syncrhonizing store", /*block=*/true), 1);
}

TEST_F(QoCloudTest, DeleteRemovesTheSlotFromStoreAndCacheEvenWhenSynchronisationFails) {
    store.setString("slot_0", "text");
    store.setString("slot_1", "kept");
    ASSERT_EQ(sync("slot_0,slot_1"), 0);
    // Set only after the cache is filled. The delete then has to clear both places although its
    // synchronisation fails, and slot_1 shows that the neighbouring entry is left alone.
    store.setSynchronizeResult(false);
    int id = cloud->createRequestDeleteFile("slot_0");
    EXPECT_EQ(registry.find(id)->mType(), 302);
    EXPECT_EQ(finished(id), 0);
    EXPECT_EQ(store.stringForKey("slot_0"), std::nullopt);
    EXPECT_EQ(cached("slot_0"), "");
    EXPECT_EQ(cached("slot_1"), "kept");
    EXPECT_EQ(logs.count(kSigDelete, "error syncrhonizing store", /*block=*/true), 1);
    // Deleting what is not there is done too.
    EXPECT_EQ(finished(cloud->createRequestDeleteFile("never")), 0);
}

TEST_F(QoCloudTest, WithoutAStoreEveryRequestFailsWith9301) {
    store.setString("slot_0", "text");
    ASSERT_EQ(sync("slot_0"), 0);
    // The store is taken away after a good sync, so the cache holds a text that a failing request
    // could wrongly change.
    source.setStore(nullptr);
    struct Case {
        const char *signature;
        std::function<int()> create;
    };
    const Case cases[] = {
        {kSigPush, [&] { return cloud->createRequestPushSlot("slot_0", "new"); }},
        {kSigSync, [&] { return cloud->createRequestSyncSlots("slot_0", "slot_0"); }},
        {kSigDelete, [&] { return cloud->createRequestDeleteFile("slot_0"); }},
    };
    for (const Case &c : cases) {
        int id = c.create();
        // A missing store does not prevent a request from being made. The caller gets a valid id
        // and learns of the failure through status 9301, unlike bad texts, which give -1 and no
        // request.
        ASSERT_GT(id, 0) << c.signature;
        EXPECT_EQ(finished(id), 9301) << c.signature;
        EXPECT_EQ(*registry.find(id)->mErrorMsg(), "could not get default store");
        EXPECT_EQ(logs.count(c.signature, "could not get default store", /*block=*/true), 1);
    }
    EXPECT_EQ(cached("slot_0"), "text") << "nothing touched the cache";
    EXPECT_EQ(store.stringForKey("slot_0"), "text");
}

// A queue that takes no work, as one that can no longer start threads.
class RefusingQueue final : public platform::TaskQueue {
  public:
    // Throws to the caller of async, before any work has run. An exception inside the work itself
    // is covered by StoreWorkThatThrowsFailsTheRequestWith9301.
    void async(platform::Task) override { throw std::runtime_error("the queue takes no work"); }
    void wait_idle() override {}
};

TEST(QoCloudStart, RequestsWhoseWorkCannotBeQueuedEndFailedWith9301) {
    test::LogCapture logs;
    FakeCloudKeyValueStore store;
    FakeCloudSource source{std::string("token"), &store};
    QoRequestManager registry;
    RefusingQueue queue;
    QoCloud cloud(source, registry, queue);
    struct Case {
        const char *signature;
        std::function<int()> create;
    };
    const Case cases[] = {
        {kSigPush, [&] { return cloud.createRequestPushSlot("slot_0", "new"); }},
        {kSigSync, [&] { return cloud.createRequestSyncSlots("slot_0", "slot_1"); }},
        {kSigDelete, [&] { return cloud.createRequestDeleteFile("slot_0"); }},
    };
    for (const Case &c : cases) {
        int id = c.create();
        ASSERT_GT(id, 0) << c.signature;
        // Read without any wait, so the failed status has to be in place by the time the create
        // call returns. Otherwise the request would never end, as no work is left to finish it.
        EXPECT_EQ(registry.getRequestStatus(id), 9301) << c.signature;
        EXPECT_EQ(
            logs.count(c.signature, "could not start the request's work: the queue takes no work"),
            1)
            << logs.text();
    }
    // One line for each case, so a refused request logs its failure once and nothing else.
    EXPECT_EQ(logs.lines().size(), std::size(cases));
    EXPECT_EQ(store.size(), 0u);
}

TEST_F(QoCloudTest, StoreWorkThatThrowsFailsTheRequestWith9301) {
    // The hook throws in the middle of the queued work when the sync reads the slot. The exception
    // has to be turned into a failed request there, and the sync after the hook is removed shows
    // that the queue still runs work.
    store.setReadHook([](std::string_view) { throw std::runtime_error("the disk went away"); });
    int id = cloud->createRequestSyncSlots("slot_0", "");
    EXPECT_EQ(finished(id), 9301);
    EXPECT_EQ(logs.count(kSigSync, "the request's work failed: the disk went away", true), 1)
        << logs.text();
    store.setReadHook(nullptr);
    EXPECT_EQ(sync("slot_0"), 0) << "the queue carries on";
}

// Push, sync and delete do not depend on getStatus: it stays false here while all three succeed.
TEST_F(QoCloudTest, AfterAFailedInitialisationRequestsStillWork) {
    store.setSynchronizeResult(false);
    ASSERT_FALSE(cloud->initialize());
    EXPECT_EQ(finished(cloud->createRequestPushSlot("slot_0", "text")), 0);
    EXPECT_EQ(sync("slot_0"), 0);
    EXPECT_EQ(cached("slot_0"), "text");
    EXPECT_EQ(finished(cloud->createRequestDeleteFile("slot_0")), 0);
    EXPECT_EQ(cached("slot_0"), "");
    EXPECT_FALSE(cloud->getStatus());
}

TEST(QoCloudKeyList, PiecesAreSplitAtEveryCommaWithoutTrimming) {
    struct Case {
        const char *list;
        std::vector<std::string> keys;
    };
    // Empty pieces are dropped, so "a,,b" gives two keys and "," gives none. Spaces belong to the
    // key, so " a,a " gives " a" and "a ", which are two different slots.
    const Case cases[] = {
        {"", {}},
        {",", {}},
        {"a", {"a"}},
        {"a,,b", {"a", "b"}},
        {",a", {"a"}},
        {"a,", {"a"}},
        {",,a,,", {"a"}},
        {" a,a ", {" a", "a "}},
        {"slot_0,slot_1,slot_2", {"slot_0", "slot_1", "slot_2"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QoCloud::splitKeyList(c.list), c.keys) << '"' << c.list << '"';
}

TEST_F(QoCloudTest, SyncVisitsEachPieceAndASpacedKeyIsAnotherKey) {
    store.setString("a", "A");
    store.setString("b", "B");
    store.setString(" a", "spaced");
    EXPECT_EQ(sync(",a,,b,"), 0);
    // The key " a" is in the store but was not named in the list, so it must not appear in the
    // cache yet.
    EXPECT_EQ(cloud->cachedSlots(), (std::map<std::string, std::string>{{"a", "A"}, {"b", "B"}}));
    EXPECT_EQ(sync(" a"), 0);
    EXPECT_EQ(cached(" a"), "spaced");
    EXPECT_EQ(cached("a"), "A");
}

TEST_F(QoCloudTest, SyncRemovesSlotsThatAreNotStrings) {
    store.setString("gone", "x");
    store.setString("save", "x");
    ASSERT_EQ(sync("gone,save"), 0);
    // Two ways to stop being a string: "gone" loses its value and "save" becomes a dictionary.
    // Visiting either as a slot must drop the text cached earlier instead of leaving it stale.
    store.removeObjectForKey("gone");
    Plist dict = sample_dict();
    store.setObject("save", dict.get());
    EXPECT_EQ(sync("gone,save"), 0);
    EXPECT_TRUE(cloud->cachedSlots().empty());
}

TEST_F(QoCloudTest, SyncWithTwoEmptyListsIsDoneAndLeavesLastSync) {
    EXPECT_EQ(sync("", ""), 0);
    EXPECT_EQ(cloud->getLastSync(), 0.0);
    ASSERT_TRUE(cloud->initialize());
    // Lists made of commas alone split into no keys, so nothing is visited and the last-sync time
    // keeps the value that initialisation gave it.
    EXPECT_EQ(sync(",,", ","), 0);
    EXPECT_EQ(cloud->getLastSync(), QoCloud::kDistantPast);
}

TEST_F(QoCloudTest, LastSyncIsTheTimeOfTheLatestVisit) {
    EXPECT_EQ(cloud->getLastSync(), 0.0);
    ASSERT_TRUE(cloud->initialize());
    EXPECT_LT(cloud->getLastSync(), -6.2e10);
    double before = unix_now();
    // The key has no value in the store. Visiting it still sets the last-sync time, which must
    // fall between the two clock readings.
    EXPECT_EQ(sync("absent_key"), 0) << "a visit counts also when there is no value";
    double after = unix_now();
    EXPECT_GE(cloud->getLastSync(), before);
    EXPECT_LE(cloud->getLastSync(), after);

    // Taken anew so that the time left by the sync above does not satisfy the check after the
    // notification.
    before = unix_now();
    notify();
    EXPECT_GE(cloud->getLastSync(), before) << "the marker entry was visited";
}

TEST_F(QoCloudTest, LegacyValuesBecomeXmlTextUntilAChangeNotification) {
    ASSERT_TRUE(cloud->initialize());
    Plist dict = sample_dict();
    store.setObject("save", dict.get());
    EXPECT_EQ(sync("", "save"), 0);
    EXPECT_EQ(cached("save"), kSampleDictXml);

    // Visited as a slot, the dictionary is not a string, so the XML text cached by the legacy pass
    // is removed.
    EXPECT_EQ(sync("save", ""), 0);
    EXPECT_EQ(cached("save"), "") << "as a slot key the dictionary is no slot";

    // The slot pass removes the entry and the legacy pass then writes it again. In the opposite
    // order the cache would end up empty.
    EXPECT_EQ(sync("save", "save"), 0);
    EXPECT_EQ(cached("save"), kSampleDictXml) << "the legacy list comes second";

    notify();
    EXPECT_EQ(cached("save"), "") << "the change handler reads strings only";
}

TEST_F(QoCloudTest, LegacyConversionCoversEveryValueType) {
    struct Case {
        const char *key;
        plist_t value;
        const char *body; // between <plist version="1.0"> and </plist>
    };
    // Each value must come out as a whole plist document, strings included. "a<b" is escaped, the
    // integer passed as the unsigned form of -7 is written as -7, date 0 counts from the start of
    // 2001, and the bytes "hi" become the base64 text aGk=.
    const Case cases[] = {
        {"str", plist_new_string("a<b"), "<string>a&lt;b</string>\n"},
        {"int", plist_new_uint(static_cast<uint64_t>(-7)), "<integer>-7</integer>\n"},
        {"real", plist_new_real(0.5), "<real>0.5</real>\n"},
        {"bool", plist_new_bool(1), "<true/>\n"},
        {"date", plist_new_date(0, 0), "<date>2001-01-01T00:00:00Z</date>\n"},
        {"data", plist_new_data("hi", 2), "<data>\naGk=\n</data>\n"},
        {"array", plist_new_array(), "<array/>\n"},
    };
    std::string list;
    for (const Case &c : cases) {
        // Takes over the case's raw node and frees it at the end of this turn. The value must not
        // be used after the loop, and the checks below read only key and body.
        Plist owned(c.value);
        ASSERT_TRUE(store.setObject(c.key, owned.get())) << c.key;
        // The comma left at the end is harmless, since the split drops empty pieces.
        list += std::string(c.key) + ",";
    }
    EXPECT_EQ(sync("", list.c_str()), 0);
    for (const Case &c : cases)
        EXPECT_EQ(cached(c.key), std::string(kPlistHead) + c.body + "</plist>\n") << c.key;
}

TEST_F(QoCloudTest, LegacyValueWithoutAnXmlFormLeavesItsEntry) {
    store.setString("old", "kept");
    ASSERT_EQ(sync("old"), 0);
    // A UID node is used because its conversion to XML fails. Unlike a slot visit that finds no
    // string, a failed conversion keeps the cached text, and the sync goes on to the next key.
    Plist uid(plist_new_uid(5));
    ASSERT_TRUE(store.setObject("old", uid.get()));
    store.setString("next", "N");
    EXPECT_EQ(sync("", "old,next"), 0);
    EXPECT_EQ(cached("old"), "kept");
    // "next" came in through the legacy list, so the cache holds it wrapped in XML and not as the
    // bare "N".
    EXPECT_NE(cached("next").find("<string>N</string>"), std::string::npos) << "the sync went on";
    EXPECT_EQ(logs.count(kSigSync, "error serializing legacy save to xml. ignoring...", true), 1);
}

TEST_F(QoCloudTest, ChangeHandlerBringsInEveryStringAndKeepsVanishedKeys) {
    store.setString("vanished", "v");
    ASSERT_EQ(sync("vanished"), 0);
    // The handler goes through the entries the store holds now. A key that is gone is not among
    // them, so its cached text stays, whereas a sync that names the key would remove it.
    store.removeObjectForKey("vanished");
    ASSERT_TRUE(cloud->initialize());
    store.setString("slot_0", "zero");
    int before = store.synchronizeCount();
    notify();
    EXPECT_EQ(store.synchronizeCount() - before, 1);
    std::map<std::string, std::string> slots = cloud->cachedSlots();
    EXPECT_EQ(slots["slot_0"], "zero");
    EXPECT_EQ(slots["vanished"], "v");
    std::vector<std::string> markers = numericKeys();
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(slots[markers[0]], "random") << "markers show up under numeric names";
    // The three are slot_0, the vanished slot and the marker. The handler does not filter by name,
    // so the marker is cached like any slot.
    EXPECT_EQ(slots.size(), 3u);
}

TEST_F(QoCloudTest, ShutdownOnlyClearsTheStatus) {
    ASSERT_TRUE(cloud->initialize());
    cloud->shutdown();
    EXPECT_FALSE(cloud->getStatus());
    EXPECT_EQ(cloud->getLastSync(), QoCloud::kDistantPast);
    // Only the status flag changes. The observer is still registered, so the notification below
    // still brings slot_0 into the cache.
    EXPECT_EQ(store.observerCount(), 1u) << "the registration stays";
    store.setString("slot_0", "x");
    notify();
    EXPECT_EQ(cached("slot_0"), "x");
}

// --- bad input ---------------------------------------------------------------------------

const char kNotUtf8[] = "slot\xff\xfe";

TEST_F(QoCloudTest, BadTextsMakeNoRequestAndChangeNothing) {
    store.setString("slot_0", "kept");
    ASSERT_EQ(sync("slot_0"), 0);
    // Time, request count, store and cache are noted or filled beforehand, so that a call which
    // fails halfway would show up in one of them.
    const double lastSync = cloud->getLastSync();
    const std::size_t requests = registry.size();
    struct Case {
        const char *what;
        std::function<int()> create;
        const char *signature;
    };
    const Case cases[] = {
        {"push null name", [&] { return cloud->createRequestPushSlot(nullptr, "t"); }, kSigPush},
        {"push null text", [&] { return cloud->createRequestPushSlot("slot_0", nullptr); },
         kSigPush},
        {"push bad name", [&] { return cloud->createRequestPushSlot(kNotUtf8, "t"); }, kSigPush},
        {"push bad text", [&] { return cloud->createRequestPushSlot("slot_0", kNotUtf8); },
         kSigPush},
        {"sync bad slots", [&] { return cloud->createRequestSyncSlots(kNotUtf8, ""); }, kSigSync},
        {"sync bad legacy", [&] { return cloud->createRequestSyncSlots("slot_0", kNotUtf8); },
         kSigSync},
        {"delete null", [&] { return cloud->createRequestDeleteFile(nullptr); }, kSigDelete},
        {"delete bad", [&] { return cloud->createRequestDeleteFile(kNotUtf8); }, kSigDelete},
    };
    for (const Case &c : cases) {
        std::size_t logged = logs.lines().size();
        EXPECT_EQ(c.create(), -1) << c.what;
        queue.wait_idle();
        // Each refused call logs exactly one line, and it names the API call that refused. The
        // count is taken anew for each case, so a silent refusal cannot hide behind an earlier
        // line.
        EXPECT_EQ(logs.lines().size(), logged + 1) << c.what;
        EXPECT_NE(logs.lines().back().find(c.signature), std::string::npos) << c.what;
    }
    EXPECT_EQ(registry.size(), requests);
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.stringForKey("slot_0"), "kept");
    EXPECT_EQ(cached("slot_0"), "kept");
    EXPECT_EQ(cloud->getLastSync(), lastSync);
    // A cached read has no way to report an error, so a null or malformed name gives the same
    // empty text as an unknown slot.
    EXPECT_STREQ(cloud->getCachedFile(nullptr), "");
    EXPECT_STREQ(cloud->getCachedFile(kNotUtf8), "");
}

TEST_F(QoCloudTest, NullKeyListsAreEmptyLists) {
    // Null is accepted for the key lists of a sync and makes a request that ends with 0, while a
    // null name or text in a push is refused with -1.
    int id = cloud->createRequestSyncSlots(nullptr, nullptr);
    EXPECT_EQ(finished(id), 0);
    EXPECT_EQ(cloud->getLastSync(), 0.0);
    store.setString("slot_0", "x");
    EXPECT_EQ(finished(cloud->createRequestSyncSlots("slot_0", nullptr)), 0);
    EXPECT_EQ(cached("slot_0"), "x");
}

TEST_F(QoCloudTest, WritesOverTheStoreLimitsAreRefusedAndTheRequestStillEnds) {
    store.setString("slot_0", "before");
    struct Case {
        std::string key;
        std::string text;
        bool stored;
    };
    // Key length is counted in bytes, not characters. The \xC3\xA9 pair is one character of two
    // bytes, so with 62 more letters it makes 64 bytes and fits, and with 63 it makes 65 and does
    // not. The row of bare \xC3 bytes is only 48 bytes long and is refused for its encoding alone.
    const Case cases[] = {
        {"slot_0", std::string(1024 * 1024 + 1, 'x'), false},         // over the value limit
        {std::string(65, 'k'), "t", false},                           // key over 64 bytes
        {std::string(64, 'k'), "t", true},                            // key at the limit
        {std::string(32, 'k') + std::string(16, '\xC3'), "t", false}, // not UTF-8
        {"\xC3\xA9" + std::string(62, 'e'), "t", true},               // 64 bytes, 63 characters
        {"\xC3\xA9" + std::string(63, 'e'), "t", false},              // 65 bytes, 64 characters
    };
    for (const Case &c : cases) {
        bool utf8 = is_valid_utf8(c.key);
        int id = cloud->createRequestPushSlot(c.key.c_str(), c.text.c_str());
        // Malformed text is refused before a request exists. A key or value over the limits does
        // get a request, which ends with 0 although the store took nothing.
        if (!utf8) {
            EXPECT_EQ(id, -1);
            continue;
        }
        EXPECT_EQ(finished(id), 0) << c.key.size();
        // The optional is tested before it is read, since a refused key has no entry. For slot_0
        // an entry does exist, but it still holds "before", so the comparison is what shows the
        // oversized text was not stored.
        EXPECT_EQ(store.stringForKey(c.key).has_value() && *store.stringForKey(c.key) == c.text,
                  c.stored)
            << c.key.size();
    }
    EXPECT_EQ(store.stringForKey("slot_0"), "before");
}

} // namespace
} // namespace trel

// Two devices of one account, each with its store and its QoCloud: a push on one reaches
// the other's cache once that device's change handler has run.
#include <gtest/gtest.h>

#include "platform/cloudkv/fake_cloud_kv.hpp"
#include "platform/cloudkv/sqlite_cloud_kv.hpp"
#include "services/qocloud/QoCloud.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

namespace fs = std::filesystem;
using platform::FakeCloudSource;
using platform::SqliteCloudKeyValueStore;

// A device: its store (not watching, so the test says when changes arrive) and its service.
struct Device {
    std::unique_ptr<SqliteCloudKeyValueStore> store;
    std::unique_ptr<FakeCloudSource> source;
    platform::BackgroundQueue queue{2};
    std::unique_ptr<QoCloud> cloud;

    Device(const fs::path &account, const fs::path &folder, QoRequestManager &registry) {
        std::string error;
        store = SqliteCloudKeyValueStore::open(account, folder / "cloud", {{}, false, {}}, &error);
        EXPECT_TRUE(store) << error;
        source = std::make_unique<FakeCloudSource>(std::string("token"), store.get());
        cloud = std::make_unique<QoCloud>(*source, registry, queue);
    }
    ~Device() { cloud.reset(); }

    // Lets posted notifications and the handler's work run to the end.
    void settle() {
        store->flushNotifications();
        queue.wait_idle();
    }
    std::string cached(const char *slot) { return cloud->getCachedFile(slot); }
};

TEST(TwoDevices, APushOnOneReachesTheOthersCacheThroughItsChangeHandler) {
    test::TempDir tmp;
    fs::path account = tmp.path() / "accounts" / "alice";
    QoRequestManager registry;
    Device a(account, tmp.path() / "a", registry);
    Device b(account, tmp.path() / "b", registry);

    ASSERT_TRUE(a.cloud->initialize());
    int id = a.cloud->createRequestPushSlot("slot_0", "from a");
    a.settle();
    ASSERT_EQ(registry.getRequestStatus(id), 0);
    EXPECT_EQ(a.cached("slot_0"), "") << "a push leaves its own cache alone";

    // B's first synchronisation brings A's entries in and posts the notification.
    ASSERT_TRUE(b.cloud->initialize());
    b.settle();
    EXPECT_EQ(b.cached("slot_0"), "from a");

    // Later pushes arrive as the watcher would bring them.
    id = a.cloud->createRequestPushSlot("slot_0", "again from a");
    a.settle();
    ASSERT_EQ(registry.getRequestStatus(id), 0);
    b.store->pullFromAccount();
    b.settle();
    EXPECT_EQ(b.cached("slot_0"), "again from a");

    // Each device keeps one marker of its own in the account.
    std::map<std::string, std::string> slots = b.cloud->cachedSlots();
    int markers = 0;
    for (auto &[key, text] : slots)
        markers += text == "random" ? 1 : 0;
    EXPECT_EQ(markers, 2);
    ASSERT_TRUE(a.cloud->initialize());
    ASSERT_TRUE(b.cloud->initialize());
    a.settle();
    b.settle();
    int stored = 0;
    for (auto &[key, value] : a.store->dictionaryRepresentation())
        stored += a.store->stringForKey(key) == "random" ? 1 : 0;
    EXPECT_EQ(stored, 2) << "re-initialising replaced the markers instead of adding";
}

TEST(TwoDevices, ADeleteOnOneReachesTheOtherStoreButNotItsCache) {
    test::TempDir tmp;
    fs::path account = tmp.path() / "accounts" / "alice";
    QoRequestManager registry;
    Device a(account, tmp.path() / "a", registry);
    Device b(account, tmp.path() / "b", registry);
    ASSERT_TRUE(a.cloud->initialize());
    ASSERT_TRUE(b.cloud->initialize());
    a.cloud->createRequestPushSlot("slot_1", "text");
    a.settle();
    b.store->pullFromAccount();
    b.settle();
    ASSERT_EQ(b.cached("slot_1"), "text");

    a.cloud->createRequestDeleteFile("slot_1");
    a.settle();
    b.store->pullFromAccount();
    b.settle();
    EXPECT_EQ(b.store->stringForKey("slot_1"), std::nullopt);
    EXPECT_EQ(b.cached("slot_1"), "text") << "the handler leaves vanished keys in the cache";
    b.cloud->createRequestSyncSlots("slot_1", "");
    b.settle();
    EXPECT_EQ(b.cached("slot_1"), "");
}

} // namespace
} // namespace trel

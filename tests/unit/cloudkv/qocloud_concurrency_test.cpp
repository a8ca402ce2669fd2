// The cache lock: a cached read during a refresh waits for the whole refresh, and reads,
// syncs, change notifications and writes from several threads never race (run these under
// ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/cloudkv/fake_cloud_kv.hpp"
#include "services/qocloud/QoCloud.hpp"

namespace trel {
namespace {

using platform::CloudExternalChange;
using platform::FakeCloudKeyValueStore;
using platform::FakeCloudSource;

std::string slot(int i) {
    char name[24];
    std::snprintf(name, sizeof name, "slot_%03d", i);
    return name;
}

std::string all_slots() {
    std::string list;
    for (int i = 0; i < 100; ++i)
        list += slot(i) + ",";
    return list;
}

struct Fixture {
    FakeCloudKeyValueStore store;
    FakeCloudSource source{std::string("token"), &store};
    QoRequestManager registry;
    platform::BackgroundQueue queue{3};
    std::unique_ptr<QoCloud> cloud = std::make_unique<QoCloud>(source, registry, queue);
};

TEST(QoCloudCacheLock, ReadDuringARefreshSeesTheWholeRefresh) {
    Fixture f;
    const std::string list = all_slots();
    for (int i = 0; i < 100; ++i)
        f.store.setString(slot(i), "old");
    f.cloud->createRequestSyncSlots(list.c_str(), "");
    f.queue.wait_idle();
    for (int i = 0; i < 100; ++i)
        f.store.setString(slot(i), "new");

    // Halfway through the refresh a reader asks for a slot the refresh has not reached yet.
    std::thread reader;
    std::string seen;
    std::atomic<bool> asking{false};
    f.store.setReadHook([&](std::string_view key) {
        if (key != slot(50))
            return;
        reader = std::thread([&] {
            asking.store(true);
            seen = f.cloud->getCachedFile(slot(99).c_str());
        });
        while (!asking.load())
            std::this_thread::yield();
    });
    int id = f.cloud->createRequestSyncSlots(list.c_str(), "");
    f.queue.wait_idle();
    f.store.setReadHook(nullptr);
    ASSERT_TRUE(reader.joinable());
    reader.join();
    EXPECT_EQ(f.registry.getRequestStatus(id), 0);
    EXPECT_EQ(seen, "new") << "the read came in before the refresh was over";
}

TEST(QoCloudCacheLock, ConcurrentRefreshesWritesAndReadsStayWhole) {
    Fixture f;
    const std::string list = all_slots();
    ASSERT_TRUE(f.cloud->initialize());
    std::atomic<bool> done{false};

    std::thread writer([&] {
        for (int round = 1; round <= 30; ++round)
            for (int i = 0; i < 100; ++i)
                f.store.setString(slot(i), std::string("v").append(std::to_string(round)));
        done.store(true);
    });
    std::thread refresher([&] {
        for (int n = 0; n < 20; ++n) {
            f.cloud->createRequestSyncSlots(list.c_str(), "");
            f.store.postExternalChange(CloudExternalChange{});
            f.cloud->createRequestPushSlot(slot(n).c_str(), "pushed");
            f.cloud->createRequestDeleteFile(slot(99 - n).c_str());
        }
    });

    // The scripts' thread: cached reads and the last-sync time, all the while.
    auto whole = [](const std::string &t) {
        if (t.empty() || t == "pushed" || t == "random")
            return true;
        return t.size() > 1 && t[0] == 'v' &&
               t.find_first_not_of("0123456789", 1) == std::string::npos;
    };
    int reads = 0;
    while (!done.load() || reads < 2000) {
        std::string text = f.cloud->getCachedFile(slot(reads % 100).c_str());
        if (!whole(text)) {
            ADD_FAILURE() << "a torn or foreign text: " << text;
            break;
        }
        (void)f.cloud->getLastSync();
        ++reads;
    }
    writer.join();
    refresher.join();
    f.queue.wait_idle();
    // The store's final texts reach the cache with one more sync.
    f.cloud->createRequestSyncSlots(list.c_str(), "");
    f.queue.wait_idle();
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(f.cloud->getCachedFile(slot(i).c_str()),
                  f.store.stringForKey(slot(i)).value_or(""));
}

} // namespace
} // namespace trel

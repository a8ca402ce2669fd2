// The cloud store for real: devices that watch their account, two game processes over one
// account, a process killed in the middle of its pushes, a device whose store cannot be had,
// and trelctl cloud. Waits here are bounded; nothing is timed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/cloudkv/device_cloud.hpp"
#include "platform/cloudkv/sqlite_cloud_kv.hpp"
#include "services/qocloud/QoCloud.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"

// Exercises the cloud store first with two devices inside the test process, then with peer
// processes and the trelctl tool, each given a device folder whose device.json names the account.
// Devices meet only through the shared accounts folder, so a value pushed on one side has to
// travel through it to show up on the other. Requests run on a background queue, and their status
// is read from the registry once that queue is idle. The kill test reopens the files a dead peer
// left and compares them with what the peer had reported. The last test follows entries written by
// trelctl into the service's cache.
extern char **environ;

namespace trel {
namespace {

using Child = test::ChildProcess;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// `cloudSection` is pasted in as finished JSON. The folder is handed back so that a call can serve
// directly as the device of a Child.
fs::path make_device(const fs::path &folder, const std::string &cloudSection) {
    fs::create_directories(folder);
    std::ofstream(folder / "device.json") << "{\"cloud\": " << cloudSection << "}\n";
    return folder;
}

// The name and the path go into the JSON unescaped, so neither may contain a quote or a backslash.
std::string account_section(const fs::path &accounts, const char *name) {
    return "{\"account\": \"" + std::string(name) + "\", \"accounts_folder\": \"" +
           accounts.string() + "\"}";
}

// A device in this process: its watching store, its queue and its service.
struct WatchingDevice {
    // The service is built from the source and the queue, so it is declared after them: members
    // are destroyed in reverse order, and both outlive it.
    platform::DeviceCloudSource source;
    platform::BackgroundQueue queue{2};
    QoCloud cloud;
    WatchingDevice(const fs::path &accounts, const fs::path &folder, QoRequestManager &registry)
        : source(platform::DeviceCloudConfig{"alice", accounts, true}, folder),
          cloud(source, registry, queue) {}

    // Polls the cache alone and asks for no synchronisation, so a true result means the change
    // arrived by the device's own watching. Gives false once the limit has passed.
    bool waitFor(const char *slot, const std::string &text, std::chrono::seconds limit) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (cloud.getCachedFile(slot) == text)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST(CloudWatching, PushesReachTheOtherDeviceWithoutItsSynchronize) {
    test::TempDir tmp;
    QoRequestManager registry;
    WatchingDevice a(tmp.path() / "accounts", tmp.path() / "a", registry);
    WatchingDevice b(tmp.path() / "accounts", tmp.path() / "b", registry);
    ASSERT_TRUE(a.cloud.initialize());
    ASSERT_TRUE(b.cloud.initialize());

    // Each round pushes a different text, so a value cached in an earlier round cannot satisfy the
    // wait.
    for (int round = 0; round < 3; ++round) {
        std::string text = "from a, round " + std::to_string(round);
        int id = a.cloud.createRequestPushSlot("slot_0", text.c_str());
        // The push runs on the queue; only after it is idle is the status read below the final
        // one.
        a.queue.wait_idle();
        ASSERT_EQ(registry.getRequestStatus(id), 0);
        EXPECT_TRUE(b.waitFor("slot_0", text, 10s))
            << "cached: " << b.cloud.getCachedFile("slot_0");
    }
    // The other direction, into a slot not used so far, shows that a device which has been pushing
    // also receives.
    int id = b.cloud.createRequestPushSlot("slot_1", "from b");
    b.queue.wait_idle();
    ASSERT_EQ(registry.getRequestStatus(id), 0);
    EXPECT_TRUE(a.waitFor("slot_1", "from b", 10s));
}

TEST(CloudProcesses, APushInOneProcessShowsInTheOthersCache) {
    test::TempDir tmp;
    fs::path accounts = tmp.path() / "accounts";
    fs::path devA = make_device(tmp.path() / "a", account_section(accounts, "alice"));
    fs::path devB = make_device(tmp.path() / "b", account_section(accounts, "alice"));

    Child waiter({TREL_CLOUD_PEER, "wait-slot", "slot_0", "hello from a", "20000"}, devB);
    // The pusher starts only after this line, so the value has to reach a process that is already
    // running and cannot be picked up at its start.
    ASSERT_EQ(waiter.line(), "ready");
    Child pusher({TREL_CLOUD_PEER, "push", "slot_0", "hello from a"}, devA);
    EXPECT_EQ(pusher.line(), "status 0");
    EXPECT_EQ(pusher.wait(), 0);
    EXPECT_EQ(waiter.line(30s), "seen");
    EXPECT_EQ(waiter.wait(), 0);

    // And back, with the roles swapped.
    Child waiterA({TREL_CLOUD_PEER, "wait-slot", "slot_1", "hello from b", "20000"}, devA);
    ASSERT_EQ(waiterA.line(), "ready");
    Child pusherB({TREL_CLOUD_PEER, "push", "slot_1", "hello from b"}, devB);
    EXPECT_EQ(pusherB.wait(), 0);
    EXPECT_EQ(waiterA.line(30s), "seen");
    EXPECT_EQ(waiterA.wait(), 0);
}

TEST(CloudProcesses, AStoreThatCannotBeHadGives9301) {
    test::TempDir tmp;
    fs::path dev =
        make_device(tmp.path() / "dev", "{\"account\": \"alice\", \"accounts_folder\": \"" +
                                            (tmp.path() / "accounts").string() +
                                            "\", \"default_store\": false}");
    Child peer({TREL_CLOUD_PEER, "no-store"}, dev);
    // The lines are read in the order the peer prints them: the failed initialisation first, then
    // each kind of request, which must end with the error code. The exit status 0 at the end shows
    // that the peer got through all of them.
    EXPECT_EQ(peer.line(), "initialize false");
    EXPECT_EQ(peer.line(), "push 9301");
    EXPECT_EQ(peer.line(), "sync 9301");
    EXPECT_EQ(peer.line(), "delete 9301");
    EXPECT_EQ(peer.wait(), 0);
}

// The number a pusher value starts with.
long value_number(const std::string &value) {
    // "3000111.xyz" gives 3000111. Without a dot the whole text is taken, and text that does not
    // start with a number makes std::stol throw.
    return std::stol(value.substr(0, value.find('.')));
}

// 100 kills at random moments of a process that writes and synchronises without pause. Each
// run's values count up from where no earlier run can have reached, so a value read back is
// never older than the last one a synchronize reported.
TEST(CloudDurability, WhatASynchronizeReportedSurvivesSigkill) {
    test::TempDir tmp;
    fs::path accounts = tmp.path() / "accounts";
    fs::path dev = make_device(tmp.path() / "dev", account_section(accounts, "alice"));
    std::mt19937 random(std::random_device{}());
    // The last number acknowledged for each key. It is not cleared between kills, so values from
    // early runs are checked again after every later one.
    std::map<std::string, long> lastAcked;
    auto note = [&](const std::string &line) {
        ASSERT_EQ(line.rfind("ack ", 0), 0u) << line;
        long i = std::stol(line.substr(4));
        // A number belongs to the key of its remainder by 200: "ack 1000037" is noted under k_37.
        lastAcked["k_" + std::to_string(i % 200)] = i;
    };
    constexpr int kKills = 100;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE(kill);
        // Far above anything an earlier run wrote; starting at another of the 200 keys.
        const long first = static_cast<long>(kill) * 1000000 + (kill * 37) % 200;
        {
            // Run 3 starts at 3 * 1000000 + 111 = 3000111, which is key k_111. A run would need
            // about a million writes to reach the numbers of the next.
            Child child({TREL_CLOUD_PEER, "pusher", "k_", std::to_string(first)}, dev);
            // Waiting for at least one acknowledgement puts the kill among the writes and not in
            // the peer's start.
            int acksBeforeKill = std::uniform_int_distribution<int>(1, 40)(random);
            for (int n = 0; n < acksBeforeKill; ++n) {
                std::optional<std::string> l = child.line();
                ASSERT_TRUE(l) << "(no line)";
                note(*l);
            }
            // Somewhere in the middle of the next write or synchronize.
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(random)));
            child.kill(SIGKILL);
            // The peer is gone after this, so the acknowledgements left in the pipe are the last
            // there will be.
            EXPECT_EQ(child.wait(), 128 + SIGKILL);
            // Acks written before the kill may still be in the pipe.
            while (std::optional<std::string> l = child.line(100ms))
                note(*l);
        }
        // The peer's files are opened here only after the block above has ended. Both copies are
        // examined: the device's own and the account's.
        std::string error;
        auto store = platform::SqliteCloudKeyValueStore::open(accounts / "alice", dev / "cloud",
                                                              {{}, false, {}}, &error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->integrityOk());
        auto account = platform::CloudAccount::open(accounts / "alice", &error);
        ASSERT_TRUE(account) << error;
        ASSERT_TRUE(account->integrityOk());
        std::map<std::string, std::string> inAccount;
        for (const platform::CloudAccountEntry &e : account->entries())
            inAccount[e.key] = e.value->bytes;
        // At least, not equal: a kill can fall after a value is stored and before its
        // acknowledgement is printed. If 37 was the last number acknowledged for k_37 and run 1
        // died just after storing 1000037, the newer value is right too.
        for (const auto &[key, acked] : lastAcked) {
            std::optional<std::string> local = store->stringForKey(key);
            ASSERT_TRUE(local) << key;
            ASSERT_GE(value_number(*local), acked) << key;
            // Checked before the lookup below, since operator[] would add an empty string for a
            // missing key and std::stol would throw on it.
            ASSERT_TRUE(inAccount.count(key)) << key;
            ASSERT_GE(value_number(inAccount[key]), acked) << key;
        }
        // The reopened copy still exchanges with the account.
        ASSERT_TRUE(store->synchronize());
    }
    std::printf("cloud: %d kills, %zu keys checked after each\n", kKills, lastAcked.size());
}

TEST(TrelctlCloud, LegacyEntriesReachTheCacheAsXml) {
    test::TempDir tmp;
    fs::path accounts = tmp.path() / "accounts";
    fs::path dev = make_device(tmp.path() / "dev", account_section(accounts, "alice"));
    // Written exactly as the service must give it back, tabs and header included, because the
    // cached text is compared with it byte for byte at the end.
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                            "<plist version=\"1.0\">\n"
                            "<dict>\n"
                            "\t<key>coins</key>\n"
                            "\t<integer>120</integer>\n"
                            "\t<key>levels</key>\n"
                            "\t<array>\n"
                            "\t\t<true/>\n"
                            "\t\t<false/>\n"
                            "\t</array>\n"
                            "</dict>\n"
                            "</plist>\n";
    std::ofstream(tmp.path() / "legacy.plist") << xml;
    {
        // One command line with three actions: store the dictionary, store the string, then list.
        // The lines read below come from the list.
        Child seed({TRELCTL, "--device", dev.string(), "cloud", "set", "legacy_0",
                    (tmp.path() / "legacy.plist").string(), "set-string", "slot_0", "text", "list"},
                   dev);
        // The size is worked out through the same CloudValue conversion instead of being written
        // down as a number; for slot_0 it is simply the 4 bytes of "text".
        EXPECT_EQ(seed.line(), "legacy_0\tdict\t" + std::to_string([&] {
                                   platform::Plist p = platform::parse_plist(xml);
                                   return platform::CloudValue::from_plist(p.get())->size();
                               }()) +
                                   "\tstructured value (a save of an earlier release; a "
                                   "sync reads it as a legacy key)");
        EXPECT_EQ(seed.line(), "slot_0\tstring\t4\tslot text (qocloud_create_request_push_slot)");
        EXPECT_EQ(seed.wait(), 0);
    }
    {
        Child refused(
            {TRELCTL, "--device", dev.string(), "cloud", "set-string", std::string(65, 'k'), "x"},
            dev);
        // A key of 65 characters has to be refused with exit status 1.
        EXPECT_EQ(refused.wait(), 1);
    }
    QoRequestManager registry;
    platform::DeviceCloudSource source(platform::DeviceCloudConfig{"alice", accounts, true}, dev,
                                       {{}, false, {}});
    platform::BackgroundQueue queue(2);
    QoCloud cloud(source, registry, queue);
    ASSERT_TRUE(cloud.initialize());
    // The first synchronisation's notification runs the change handler, which drops
    // non-string entries from the cache; let it pass before the sync.
    static_cast<platform::SqliteCloudKeyValueStore *>(source.defaultStore())->flushNotifications();
    // Whatever the handler queued has to finish before the sync is requested; if it ran later it
    // could drop legacy_0 from the cache again.
    queue.wait_idle();
    int id = cloud.createRequestSyncSlots("slot_0", "legacy_0");
    queue.wait_idle();
    EXPECT_EQ(registry.getRequestStatus(id), 0);
    EXPECT_EQ(std::string(cloud.getCachedFile("legacy_0")), xml);
    EXPECT_EQ(std::string(cloud.getCachedFile("slot_0")), "text");

    // The initialisation wrote its marker; the list says what it is.
    Child list({TRELCTL, "--device", dev.string(), "cloud", "list"}, dev);
    int markers = 0;
    while (std::optional<std::string> line = list.line()) {
        if (line->find("\tinitialisation marker (written by qocloud_initialize; not a save)") !=
            std::string::npos) {
            ++markers;
            // The first character that is not a digit must be the first tab, so the marker's key
            // consists of digits alone.
            EXPECT_EQ(line->find_first_not_of("0123456789"), line->find('\t')) << *line;
        }
    }
    // One initialisation took place on this account, so exactly one marker is expected; trelctl's
    // own runs must not have added any.
    EXPECT_EQ(markers, 1);
    EXPECT_EQ(list.wait(), 0);
}

} // namespace
} // namespace trel

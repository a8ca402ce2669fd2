// Cloud saves: the cached read that the scripts may make every frame (alone, and while a
// 1,000-key sync keeps refreshing the cache), one 1,000-key sync, push-to-done, and how long
// another device's push takes to reach this device's cache through the watcher.
// The store is the SQLite one, in a temporary folder.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/cloudkv/device_cloud.hpp"
#include "platform/cloudkv/sqlite_cloud_kv.hpp"
#include "services/qocloud/QoCloud.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trel;

fs::path temp_folder() {
    std::string pattern = (fs::temp_directory_path() / "trel-cloud-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

std::string slot(int i) {
    char name[24];
    std::snprintf(name, sizeof name, "slot_%03d", i);
    return name;
}

// One device over a fresh account, with its service on a queue of its own.
struct Device {
    platform::DeviceCloudSource source;
    platform::BackgroundQueue queue{4};
    QoCloud cloud;
    Device(const fs::path &root, const char *name, QoRequestManager &registry, bool watch)
        : source(platform::DeviceCloudConfig{"bench", root / "accounts", true}, root / name,
                 {{}, watch, std::chrono::milliseconds(500)}),
          cloud(source, registry, queue) {}
};

struct SyncFixture {
    fs::path root = temp_folder();
    QoRequestManager registry;
    std::unique_ptr<Device> device;
    std::string thousandKeys;

    SyncFixture() {
        device = std::make_unique<Device>(root, "dev", registry, false);
        device->cloud.initialize();
        platform::CloudKeyValueStore *store = device->source.defaultStore();
        const std::string text(200, 's');
        for (int i = 0; i < 1000; ++i) {
            store->setString(slot(i), text + std::to_string(i));
            thousandKeys += slot(i) + ",";
        }
        store->synchronize();
        std::string hundred;
        for (int i = 0; i < 100; ++i)
            hundred += slot(i) + ",";
        device->cloud.createRequestSyncSlots(hundred.c_str(), "");
        device->queue.wait_idle();
    }
    ~SyncFixture() {
        device.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Arg 0: nothing else runs. Arg 1: 1,000-key syncs run back to back on the background queue.
void BM_CachedRead(benchmark::State &state) {
    SyncFixture f;
    std::atomic<bool> stop{false};
    std::atomic<long> syncs{0};
    std::thread syncer;
    if (state.range(0) == 1)
        syncer = std::thread([&] {
            while (!stop.load()) {
                int id = f.device->cloud.createRequestSyncSlots(f.thousandKeys.c_str(), "");
                f.device->queue.wait_idle();
                f.registry.deleteRequest(id);
                syncs.fetch_add(1);
            }
        });
    std::vector<std::string> names;
    for (int n = 0; n < 100; ++n)
        names.push_back(slot(n));
    int i = 0;
    for (auto _ : state) {
        const char *text = f.device->cloud.getCachedFile(names[i].c_str());
        benchmark::DoNotOptimize(text);
        i = i == 99 ? 0 : i + 1;
    }
    stop.store(true);
    if (syncer.joinable())
        syncer.join();
    state.counters["syncs_during"] = static_cast<double>(syncs.load());
}
BENCHMARK(BM_CachedRead)->Arg(0)->Arg(1);

// One sync request of 1,000 slot keys, from creation until its status reads done.
void BM_Sync1000Keys(benchmark::State &state) {
    SyncFixture f;
    for (auto _ : state) {
        int id = f.device->cloud.createRequestSyncSlots(f.thousandKeys.c_str(), "");
        while (f.registry.getRequestStatus(id) == 1)
            std::this_thread::yield();
        f.registry.deleteRequest(id);
    }
}
BENCHMARK(BM_Sync1000Keys)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A push of a 1 KB slot, from creation until its status reads done: the write to the
// device's copy and the synchronisation with the account, as a game polls for it.
void BM_PushToDone(benchmark::State &state) {
    fs::path root = temp_folder();
    QoRequestManager registry;
    {
        Device d(root, "dev", registry, /*watch=*/true);
        d.cloud.initialize();
        const std::string text(1024, 'p');
        for (auto _ : state) {
            int id = d.cloud.createRequestPushSlot("slot_0", text.c_str());
            while (registry.getRequestStatus(id) == 1)
                std::this_thread::yield();
            if (registry.getRequestStatus(id) != 0)
                state.SkipWithError("push failed");
            registry.deleteRequest(id);
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_PushToDone)->Unit(benchmark::kMillisecond)->UseRealTime();

// From one device's push request until the other device's cache shows the text: push,
// account, the other device's watcher, its notification and change handler.
void BM_OtherDeviceSeesPush(benchmark::State &state) {
    fs::path root = temp_folder();
    QoRequestManager registry;
    {
        Device a(root, "a", registry, true);
        Device b(root, "b", registry, true);
        a.cloud.initialize();
        b.cloud.initialize();
        int n = 0;
        for (auto _ : state) {
            std::string text = "round " + std::to_string(n++);
            int id = a.cloud.createRequestPushSlot("slot_0", text.c_str());
            auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (text != b.cloud.getCachedFile("slot_0")) {
                if (std::chrono::steady_clock::now() > give_up) {
                    state.SkipWithError("the push never arrived");
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            registry.deleteRequest(id);
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_OtherDeviceSeesPush)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace

BENCHMARK_MAIN();

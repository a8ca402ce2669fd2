// The app-services backend: an analytics event as the calling frame sees it (median and 99th
// percentile over 100,000 events, the lines written meanwhile on the background queue), a
// remote-configuration value and the key list with 1,000 keys. The sandbox clients, in a
// temporary folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "platform/application/sandbox_application.hpp"
#include "platform/backend/core_config.hpp"
#include "platform/backend/dynamic_links.hpp"
#include "platform/backend/sandbox_backend.hpp"
#include "platform/notifications/sandbox_notifications.hpp"
#include "services/qofirebase/QoFirebase.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trel;

fs::path temp_folder() {
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // buffer, and pattern then holds the name of the folder it created.
    std::string pattern = (fs::temp_directory_path() / "trel-backend-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

// Member order matters: the folder is made first because later members build paths from it.
// Members are destroyed in reverse, so the service goes before the backend and registry it was
// built on, and the backend before the queue it was given.
struct Backend {
    fs::path folder = temp_folder();
    platform::BackgroundQueue queue{1};
    std::unique_ptr<platform::SandboxBackend> backend;
    QoRequestManager registry;
    platform::SandboxApplication app;
    platform::SandboxNotificationCenter notifications{folder / "backend" / "push", app};
    std::unique_ptr<QoFirebase> service;

    explicit Backend(int keys) {
        std::ofstream(folder / platform::kBackendOptionsFile)
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
               "<key>GOOGLE_APP_ID</key><string>1:1:ios:1</string><key>PROJECT_ID</key>"
               "<string>p</string><key>API_KEY</key><string>k</string></dict></plist>\n";
        // The template is built as text: with keys = 2 it holds key_0000 with value v0 and
        // key_0001 with value v1, the comma written before each entry but the first. With keys = 0
        // the parameters object stays empty.
        std::string tmpl = "{\"parameters\": {";
        for (int i = 0; i < keys; ++i) {
            char entry[96];
            std::snprintf(entry, sizeof entry,
                          "%s\"key_%04d\": {\"defaultValue\": {\"value\": \"v%d\"}}", i ? ", " : "",
                          i, i);
            tmpl += entry;
        }
        // The temporary stream closes at the end of this statement, so the whole template is on
        // disk before the backend is built.
        std::ofstream(folder / "t.json") << tmpl << "}}\n";
        platform::BackendSettings s;
        s.stateFolder = folder / "backend";
        s.optionsFile = folder / platform::kBackendOptionsFile;
        s.templateFile = folder / "t.json";
        s.locale = "en_US";
        s.crashHandlers = false;
        backend = std::make_unique<platform::SandboxBackend>(s, queue);
        service = std::make_unique<QoFirebase>(backend->clients(), notifications, registry, app);
        service->rcInitService();
        if (keys > 0) {
            // The callbacks hold references to these local promises, so each wait keeps its
            // promise in scope until the callback has set it. It also makes the fetch report back
            // before activation starts.
            std::promise<void> fetched;
            backend->remoteConfig.fetch([&](platform::RemoteConfigFetchStatus,
                                            const std::string &) { fetched.set_value(); });
            fetched.get_future().wait();
            std::promise<void> active;
            backend->remoteConfig.activate([&](bool, const std::string &) { active.set_value(); });
            active.get_future().wait();
        }
    }
    ~Backend() {
        // Queued work is finished before the folder is removed, while the members are still alive.
        // The error_code form keeps a failed removal from throwing out of the destructor.
        queue.wait_idle();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

void BM_LogAnalyticsEvent(benchmark::State &state) {
    constexpr int kEvents = 100000;
    for (auto _ : state) {
        Backend b(0);
        std::vector<double> ns(kEvents);
        for (int i = 0; i < kEvents; ++i) {
            auto start = std::chrono::steady_clock::now();
            // Only this call lies between the two clock readings; the queue is waited for after
            // the loop, outside every sample.
            b.service->aLogAnalyticsEvent("level_up", "level", "3");
            ns[i] =
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                    .count();
        }
        b.queue.wait_idle();
        std::sort(ns.begin(), ns.end());
        // After the ascending sort, the median is at index 50,000 and the 99th percentile at index
        // 99,000.
        state.counters["median_ns"] = ns[kEvents / 2];
        state.counters["p99_ns"] = ns[kEvents * 99 / 100];
        state.counters["max_ns"] = ns.back();
    }
}
// The benchmark's own time also covers building the backend, draining and sorting, so the counters
// carry the per-event result.
BENCHMARK(BM_LogAnalyticsEvent)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RemoteConfigString(benchmark::State &state) {
    // The keys run from key_0000 to key_0999, so key_0500 is among them.
    Backend b(1000);
    for (auto _ : state)
        benchmark::DoNotOptimize(b.service->rcGetRemoteConfigString("key_0500"));
}
BENCHMARK(BM_RemoteConfigString);

void BM_RemoteConfigKeys(benchmark::State &state) {
    Backend b(1000);
    for (auto _ : state)
        benchmark::DoNotOptimize(b.service->rcGetRemoteConfigKeys());
}
BENCHMARK(BM_RemoteConfigKeys)->Unit(benchmark::kMicrosecond);

// A dynamic link resolved: a long link as a game gets it (0), a custom-scheme one (1), and a
// text of a megabyte made of a short link over and over (2).
void BM_ResolveDynamicLink(benchmark::State &state) {
    platform::LocalLinkResolver resolver(std::map<std::string, std::string>{
        {"https://game.page.link/abc", "https://example.com/x"}});
    resolver.enable();
    std::string text;
    if (state.range(0) == 0) {
        text = "https://game.page.link/?apn=com.example&link=https%3A%2F%2Fexample.com%2Flevel%3F"
               "id%3D7&ibi=com.example";
    } else if (state.range(0) == 1) {
        text = "com.example.game://google/link/?deep_link_id=https%3A%2F%2Fexample.com%2Fgift";
    } else {
        // Each copy adds 26 characters, so the loop stops after 40,330 copies, at 1,048,580
        // characters.
        while (text.size() < (1u << 20))
            text += "https://game.page.link/abc";
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(resolver.dynamicLinkFromCustomSchemeURL(text));
}
BENCHMARK(BM_ResolveDynamicLink)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

// What a store's "done" costs on the disk it runs on: one write of each store that reports
// something done, each in a folder under TREL_BENCH_DIR (else the system's temporary folder),
// with the store's syncs as they are. Run on the disk whose cost you want to know; a folder in
// memory (/dev/shm) shows the cost of everything but the disk.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/application/application.hpp"
#include "platform/application/sandbox_application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/backend/analytics.hpp"
#include "platform/backend/crash_reporter.hpp"
#include "platform/backend/remote_config.hpp"
#include "platform/cloudkv/sqlite_cloud_kv.hpp"
#include "platform/consent/sandbox_consent.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/device/user_defaults.hpp"
#include "platform/gamecenter/sandbox_game_center.hpp"
#include "platform/store/sqlite_purchase_journal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trel;

struct Folder {
    fs::path path;
    Folder() {
        const char *base = std::getenv("TREL_BENCH_DIR");
        std::string pattern =
            ((base ? fs::path(base) : fs::temp_directory_path()) / "trel-durability-XXXXXX")
                .string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct InlineQueue final : platform::TaskQueue {
    void async(platform::Task task) override { task(); }
    void wait_idle() override {}
};

// A purchase kept in the journal (synchronous=FULL).
void BM_PurchaseKept(benchmark::State &state) {
    Folder folder;
    std::string why;
    auto journal = platform::store::SqlitePurchaseJournal::open(folder.path, &why);
    int i = 0;
    for (auto _ : state)
        if (journal->add("t" + std::to_string(i++), platform::store::SkuList::Purchased, "sku") !=
            platform::store::PurchaseJournal::Added::New)
            state.SkipWithError("not kept");
}
BENCHMARK(BM_PurchaseKept)->Unit(benchmark::kMicrosecond);

// An achievement's progress reported to the device's game centre.
void BM_AchievementReported(benchmark::State &state) {
    Folder folder;
    platform::gamecenter::ProgressStore store(folder.path);
    std::string why;
    int i = 0;
    for (auto _ : state) {
        if (!store.reportAchievement("G:1", {"ach" + std::to_string(i % 50), 1.0 * i, false},
                                     1000 + i, &why))
            state.SkipWithError(why.c_str());
        ++i;
    }
}
BENCHMARK(BM_AchievementReported)->Unit(benchmark::kMicrosecond);

// A write to the cloud store, then a synchronisation with the account.
void BM_CloudWriteAndSync(benchmark::State &state) {
    Folder folder;
    platform::SqliteCloudOptions options;
    options.watch = false;
    std::string why;
    auto store = platform::SqliteCloudKeyValueStore::open(folder.path / "account",
                                                          folder.path / "cloud", options, &why);
    int i = 0;
    for (auto _ : state) {
        store->setString("slot" + std::to_string(i % 8), std::to_string(i));
        ++i;
        if (!store->synchronize())
            state.SkipWithError("the sync failed");
    }
}
BENCHMARK(BM_CloudWriteAndSync)->Unit(benchmark::kMicrosecond);

// A fetch and an activation of 20 remote values.
void BM_RemoteActivation(benchmark::State &state) {
    Folder folder;
    std::string tmpl = "{\"parameters\": {";
    for (int i = 0; i < 20; ++i)
        tmpl += (i ? ", \"k" : "\"k") + std::to_string(i) +
                "\": {\"defaultValue\": {\"value\": \"v\"}}";
    std::ofstream(folder.path / "t.json") << tmpl << "}}\n";
    InlineQueue queue;
    double now = 1000;
    platform::TemplateRemoteConfig config(
        folder.path / "rc", folder.path / "t.json", platform::FetchMode::normal,
        platform::facts_from_locale("en_US", "1.0"), queue, [&now] { return now; });
    config.setConfigSettings(platform::RemoteConfigSettings{0.0});
    config.enable();
    for (auto _ : state) {
        now += 1;
        config.fetch([](platform::RemoteConfigFetchStatus, const std::string &) {});
        bool ok = false;
        config.activate([&](bool, const std::string &error) { ok = error.empty(); });
        if (!ok)
            state.SkipWithError("not activated");
    }
}
BENCHMARK(BM_RemoteActivation)->Unit(benchmark::kMicrosecond);

// One analytics event written as its own batch.
void BM_AnalyticsLine(benchmark::State &state) {
    Folder folder;
    InlineQueue queue;
    platform::JsonLinesAnalytics analytics(folder.path / "analytics.jsonl", queue);
    analytics.enable();
    const std::map<std::string, std::string> parameters{{"level", "3"}};
    for (auto _ : state)
        analytics.logEvent("level_up", parameters);
}
BENCHMARK(BM_AnalyticsLine)->Unit(benchmark::kMicrosecond);

// One key of the game's saved defaults stored (the file replaced durably).
void BM_SavedDefaultsWritten(benchmark::State &state) {
    Folder folder;
    platform::FileUserDefaults defaults(folder.path / "Preferences" / "trel.plist");
    platform::Plist slot(plist_new_dict());
    plist_dict_set_item(slot.get(), "level", plist_new_uint(3));
    std::uint64_t n = 0;
    for (auto _ : state) {
        plist_dict_set_item(slot.get(), "score", plist_new_uint(++n));
        if (!defaults.setObject("slot_0", slot.get())) {
            state.SkipWithError("not stored");
            break;
        }
    }
}
BENCHMARK(BM_SavedDefaultsWritten)->Unit(benchmark::kMicrosecond);

// The player's consent decision changed in the privacy-options form, to its completion (the
// decision stored and the keys ad SDKs read written).
void BM_ConsentDecided(benchmark::State &state) {
    Folder folder;
    platform::FileUserDefaults defaults(folder.path / "trel.plist");
    platform::SandboxApplication app;
    platform::ScreenAnswers answers(nlohmann::json{{"privacy-options", {{"button", "change"}}}});
    platform::ConsentConfig config;
    config.geography = platform::ConsentGeography::EEA;
    platform::SandboxConsent sdk(config, folder.path / "consent", defaults, app,
                                 platform::main_queue(), answers);
    auto settle = [&](bool &done) {
        for (int round = 0; round < 1000 && !done; ++round) {
            platform::main_queue().drain();
            sdk.waitForWrites();
        }
        return done;
    };
    bool updated = false;
    sdk.requestConsentInfoUpdate(std::nullopt, [&](auto) { updated = true; });
    if (!settle(updated))
        state.SkipWithError("no update");
    for (auto _ : state) {
        bool done = false;
        sdk.presentPrivacyOptionsForm(
            app.keyWindow()->rootViewController,
            [&](std::optional<platform::ConsentError> error) { done = !error; });
        if (!settle(done)) {
            state.SkipWithError("the form did not complete");
            break;
        }
    }
}
BENCHMARK(BM_ConsentDecided)->Unit(benchmark::kMicrosecond);

// A process that crashes: it writes its report from the crash handler and ends (the time of a
// fork and of the process's end included).
void BM_CrashReportWritten(benchmark::State &state) {
    Folder folder;
    for (auto _ : state) {
        pid_t child = fork();
        if (child == 0) {
            rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);
            platform::SandboxCrashReporter reporter(folder.path / "crash");
            reporter.enable();
            reporter.log("a line");
            try {
                throw platform::RaisedException("QoFBALogAndCrash", "benchmark");
            } catch (...) {
                std::terminate();
            }
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFSIGNALED(status)) {
            state.SkipWithError("the child did not crash");
            break;
        }
    }
}
BENCHMARK(BM_CrashReportWritten)->Unit(benchmark::kMicrosecond);

// One unsent report sent (moved to sent/).
void BM_CrashReportSent(benchmark::State &state) {
    Folder folder;
    platform::SandboxCrashReporter reporter(folder.path / "crash");
    reporter.enableWithoutHandlers();
    fs::create_directories(folder.path / "crash" / "unsent");
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(folder.path / "crash" / "unsent" /
                      ("crash-" + std::to_string(i++) + "-1.json"))
            << "{\"exception\": {\"name\": \"x\", \"reason\": \"y\"}}\n";
        state.ResumeTiming();
        reporter.sendUnsentReports();
    }
}
BENCHMARK(BM_CrashReportSent)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    set_log_sink([](std::string_view) {});
    // The device clock and profile that the consent and the crash handler read: a device
    // folder of the run's own.
    Folder device;
    ::setenv("TREL_DEVICE", device.path.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

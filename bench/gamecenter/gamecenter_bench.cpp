// Game centre: an achievements sync of 1,000 achievements from the load's completion to the
// text the scripts read, and gkw_ach_unlock as the calling frame sees it (the report itself
// happens on the sandbox's thread, into SQLite).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/trel_api.h"
#include "platform/application/sandbox_application.hpp"
#include "platform/gamecenter/sandbox_game_center.hpp"
#include "services/qogamekit/GameCenterW.hpp"

namespace {

namespace fs = std::filesystem;
namespace gc = trel::platform::gamecenter;
using namespace trel;

fs::path temp_folder() {
    std::string pattern = (fs::temp_directory_path() / "trel-gamecenter-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

// A game centre whose load completes when the benchmark says, on the benchmark's thread.
class HeldLoad final : public gc::GameCenter, public gc::LocalPlayer {
  public:
    gc::LocalPlayer &localPlayer() override { return *this; }
    std::optional<gc::Achievement>
    achievementWithIdentifier(const std::optional<std::string> &) override {
        return std::nullopt;
    }
    gc::Score scoreForLeaderboard(const std::optional<std::string> &) override { return {}; }
    void reportAchievements(std::vector<gc::Achievement>, gc::ErrorHandler) override {}
    void loadAchievements(gc::LoadHandler handler) override { held = std::move(handler); }
    void resetAchievements(gc::ErrorHandler) override {}
    void reportScores(std::vector<gc::Score>, gc::ErrorHandler) override {}
    std::shared_ptr<gc::GameCenterViewController> makeViewController() override { return nullptr; }
    bool isAuthenticated() const override { return true; }
    void setAuthenticateHandler(gc::AuthenticateHandler) override {}

    gc::LoadHandler held;
};

void BM_SyncOf1000(benchmark::State &state) {
    HeldLoad center;
    QoRequestManager registry;
    platform::ScreenAnswers answers;
    platform::SandboxApplication app(&answers);
    GameCenterW service(center, registry, app, platform::main_queue());
    std::vector<gc::Achievement> loaded;
    for (int i = 0; i < 1000; ++i) {
        char id[48];
        std::snprintf(id, sizeof id, "com.example.game.achievement_%04d", i);
        loaded.push_back({id, 100.0, false});
    }
    const std::optional<std::vector<gc::Achievement>> list = loaded;
    std::size_t length = 0;
    for (auto _ : state) {
        state.PauseTiming();
        int id = service.asyncLoadAchievements();
        state.ResumeTiming();
        center.held(list, std::nullopt);
        const char *text = service.getCachedAchievements();
        benchmark::DoNotOptimize(text);
        state.PauseTiming();
        length = std::strlen(text);
        if (registry.getRequestStatus(id) != 0)
            state.SkipWithError("the sync did not end done");
        registry.deleteRequest(id);
        state.ResumeTiming();
    }
    state.counters["text_bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_SyncOf1000)->Unit(benchmark::kMicrosecond);

// Through the exported function, over the device's sandbox game centre in a temporary device
// folder (set in main); 100 identifiers in turn.
void BM_UnlockCallingFrame(benchmark::State &state) {
    char ids[100][32];
    for (int i = 0; i < 100; ++i)
        std::snprintf(ids[i], sizeof ids[i], "achievement_%02d", i);
    int i = 0;
    for (auto _ : state) {
        bool ok = gkw_ach_unlock(ids[i]);
        benchmark::DoNotOptimize(ok);
        i = (i + 1) % 100;
    }
    platform::sandbox_game_center().waitIdle(); // the reports, off the clock
}
BENCHMARK(BM_UnlockCallingFrame)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    fs::path device = temp_folder();
    setenv("TREL_DEVICE", device.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(device, ec);
    return 0;
}

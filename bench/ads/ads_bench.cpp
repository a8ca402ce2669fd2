// Video ads as the calling frame sees them: the has-ad query that a game may make every frame,
// and the show call up to its return (the request made and the ad's screen presented). The
// sandbox SDK and application; log lines go to a sink that keeps nothing.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "platform/ads/sandbox_ads.hpp"
#include "platform/application/application.hpp"
#include "platform/application/sandbox_application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/device/user_defaults.hpp"
#include "services/qoadmob/QoAdMob.hpp"

namespace {

using namespace trel;
namespace ads = platform::ads;

void drain() {
    while (platform::main_queue().drain() > 0) {
    }
}

struct Rig {
    platform::SandboxApplication app;
    platform::ScreenAnswers answers{nlohmann::json{{"rewarded-ad", {{"button", "manual"}}}}};
    platform::FileUserDefaults defaults{std::filesystem::temp_directory_path() /
                                        "trel-ads-bench-none.plist"};
    ads::SandboxMobileAds sdk{ads::AdsConfig{std::chrono::milliseconds(0),
                                             std::chrono::milliseconds(0), ads::Fill::kFill, false},
                              app, answers, defaults};
    ads::SandboxTrackingManager tracking{"/nonexistent/tracking.json", true, app, answers};
    QoRequestManager registry;
    QoAdMob service{sdk, tracking, app, [] { return false; }, registry};

    Rig() {
        set_log_sink([](std::string_view) {});
        service.setServiceParam("admob_unitid", ads::kTestRewardedUnit);
        service.initService();
        drain();
    }
    void cache() {
        service.cacheVideoAd("rewarded");
        drain();
    }
    // The person closes the ad: the screen goes, the request ends, the ad is dropped.
    void closeShown(int id) {
        for (auto &screen : platform::shown_system_screens(app))
            screen->press("close");
        drain();
        registry.deleteRequest(id);
    }
};

void BM_HasVideoAd(benchmark::State &state) {
    Rig rig;
    if (state.range(0))
        rig.cache();
    for (auto _ : state)
        benchmark::DoNotOptimize(rig.service.hasVideoAd("rewarded"));
}
BENCHMARK(BM_HasVideoAd)->Arg(0)->Arg(1);

void BM_ShowVideoAd(benchmark::State &state) {
    Rig rig;
    for (auto _ : state) {
        state.PauseTiming();
        rig.cache();
        state.ResumeTiming();
        int id = rig.service.createRequestShowVideoAd("rewarded");
        state.PauseTiming();
        rig.closeShown(id);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ShowVideoAd);

} // namespace

BENCHMARK_MAIN();

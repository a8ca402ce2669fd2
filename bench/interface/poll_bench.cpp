// What a game pays per frame for each status query: every exported *_get_request_status on a
// live (pending) request, and the other queries a game makes every frame (sign-in state,
// consent state, ad cached, link epoch...), against qocloud_do_signin, an exported function
// whose body is empty (built and guarded like every other one). The services are the shared
// ones, over the sandbox device in a temporary folder, started as a game starts them, with the
// validation layer started as trel starts it (TREL_BENCH_VALIDATION: its mode, "warn" unless
// given).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "api/trel_api.h"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/validation/validation_layer.hpp"
#include "services/qorequest/QoRequestManager.hpp"

namespace fs = std::filesystem;

namespace {

int g_live = -1; // a pending request in the shared registry

// Drains the main queue until `done` holds (at most 10 s).
template <class Done> bool drain_until(Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        trel::platform::main_queue().drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Starts every service as a game does; false, with what failed on standard error, when one
// does not come up.
bool start_services() {
    bool ok = true;
    auto expect = [&](bool value, const char *what) {
        if (!value)
            std::fprintf(stderr, "not started: %s\n", what);
        ok = ok && value;
    };
    expect(gkw_initialize(), "gkw_initialize");
    expect(qogump_init_service(), "qogump_init_service");
    expect(skw_initialize(), "skw_initialize");
    expect(qocloud_initialize(), "qocloud_initialize");
    expect(qodeeplink_initialize(), "qodeeplink_initialize");
    expect(qohttps_init_service(), "qohttps_init_service");
    qoadmob_set_service_param("admob_unitid", "ca-app-pub-3940256099942544/1712485313");
    expect(qoadmob_init_service(), "qoadmob_init_service");
    expect(drain_until([] { return gkw_get_status() == 1; }), "game centre sign-in");
    auto asked = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    expect(drain_until([&] {
               if (qoadmob_has_video_ad("rewarded"))
                   return true;
               if (std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(100)) {
                   asked = std::chrono::steady_clock::now();
                   qoadmob_cache_video_ad("rewarded");
               }
               return false;
           }),
           "a rewarded ad cached");
    g_live = trel::QoRequestManager::shared().createRequestWithType(201)->mId();
    expect(qohttps_get_request_status(g_live) == 1, "a pending request");
    return ok;
}

#define TREL_BENCH_CALL(name, expr)                                                                \
    void BM_##name(benchmark::State &state) {                                                      \
        for (auto _ : state)                                                                       \
            benchmark::DoNotOptimize(expr);                                                        \
    }                                                                                              \
    BENCHMARK(BM_##name)

void BM_empty_qocloud_do_signin(benchmark::State &state) {
    for (auto _ : state) {
        qocloud_do_signin();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_empty_qocloud_do_signin);

TREL_BENCH_CALL(qohttps_get_request_status, qohttps_get_request_status(g_live));
TREL_BENCH_CALL(qocloud_get_request_status, qocloud_get_request_status(g_live));
TREL_BENCH_CALL(gkw_get_request_status, gkw_get_request_status(g_live));
TREL_BENCH_CALL(skw_get_request_status, skw_get_request_status(g_live));
TREL_BENCH_CALL(qogump_get_request_status, qogump_get_request_status(g_live));
TREL_BENCH_CALL(qoadmob_get_request_status, qoadmob_get_request_status(g_live));
TREL_BENCH_CALL(qofb_get_request_status, qofb_get_request_status(g_live));
TREL_BENCH_CALL(gkw_get_status, gkw_get_status());
TREL_BENCH_CALL(skw_get_status, skw_get_status());
TREL_BENCH_CALL(skw_can_make_payments, skw_can_make_payments());
TREL_BENCH_CALL(qocloud_get_status, qocloud_get_status());
TREL_BENCH_CALL(qocloud_get_last_sync, qocloud_get_last_sync());
TREL_BENCH_CALL(qodeeplink_get_status, qodeeplink_get_status());
TREL_BENCH_CALL(qodeeplink_get_deep_link_epoch, qodeeplink_get_deep_link_epoch());
TREL_BENCH_CALL(qogump_get_consent_status, qogump_get_consent_status());
TREL_BENCH_CALL(qoadmob_has_video_ad, qoadmob_has_video_ad("rewarded"));

} // namespace

int main(int argc, char **argv) {
    std::string pattern = (fs::temp_directory_path() / "trel-poll-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return 1;
    const char *folder = pattern.c_str();
    ::setenv("TREL_DEVICE", folder, 1);
    {
        const char *mode = std::getenv("TREL_BENCH_VALIDATION");
        std::ofstream profile(fs::path(folder) / "device.json");
        profile << R"({"ads": {"start_after_ms": 0, "load_after_ms": 0},
                     "cloud": {"account": "bench", "accounts_folder": "accounts"},
                     "validation": ")"
                << (mode ? mode : "warn") << "\"}";
    }
    trel::platform::validation::start();
    // The start-up's log lines stay on standard error; the measured calls' go nowhere.
    if (!start_services()) {
        std::fprintf(stderr, "the services did not start\n");
        return 1;
    }
    trel::set_log_sink([](std::string_view) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}

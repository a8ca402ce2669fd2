#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/trel_api_list.hpp"
#include "platform/core/log.hpp"
#include "platform/core/utf8.hpp"
#include "platform/validation/validation_layer.hpp"
#include "services/qorequest/QoRequestManager.hpp"

namespace {

void BM_CreateDelete(benchmark::State &state) {
    trel::QoRequestManager m;
    for (auto _ : state) {
        int id = m.createRequestWithType(302)->mId();
        m.deleteRequest(id);
    }
}
BENCHMARK(BM_CreateDelete);

// A request's whole life (made, ended, deleted) with the validation layer off (0) and on (1),
// as in trel, where the layer follows each request that ends until it is deleted.
void BM_CreateEndDelete(benchmark::State &state) {
    namespace validation = trel::platform::validation;
    validation::reset_for_testing();
    validation::set_mode_for_testing(state.range(0) ? validation::Mode::warn
                                                    : validation::Mode::off);
    validation::frame();
    trel::QoRequestManager m;
    for (auto _ : state) {
        auto r = m.createRequestWithType(302);
        r->setDone();
        m.deleteRequest(r->mId());
    }
    validation::set_mode_for_testing(validation::Mode::off);
    validation::reset_for_testing();
}
BENCHMARK(BM_CreateEndDelete)->Arg(0)->Arg(1);

// One poll among 1,000 live requests, cycling through them as a game polls its requests.
void BM_StatusAmong1000(benchmark::State &state) {
    trel::QoRequestManager m;
    std::vector<int> ids;
    for (int i = 0; i < 1000; ++i) {
        auto r = m.createRequestWithType(201 + i % 3);
        if (i % 2)
            r->setDone();
        ids.push_back(r->mId());
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.getRequestStatus(ids[i]));
        i = i + 1 == ids.size() ? 0 : i + 1;
    }
}
BENCHMARK(BM_StatusAmong1000);

// Formatting one line into a sink that keeps nothing: the cost the service pays per line.
void BM_LogLine(benchmark::State &state) {
    size_t bytes = 0;
    trel::LogSink old = trel::set_log_sink([&](std::string_view line) { bytes += line.size(); });
    for (auto _ : state)
        trel::log_line(trel::api::sig::qocloud_create_request_push_slot.c_str(), "%s",
                       "could not get default store");
    trel::set_log_sink(std::move(old));
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_LogLine);

// The check every text argument goes through: a megabyte of ASCII (0), of a two-byte character
// (1), of a four-byte one (2), and of ASCII and a two-byte character by turns (3).
void BM_Utf8Check(benchmark::State &state) {
    const char *units[] = {"a", "\xc3\xa9", "\xf0\x9f\x98\x80", "a\xc3\xa9"};
    std::string text;
    while (text.size() < (1u << 20))
        text += units[state.range(0)];
    for (auto _ : state)
        benchmark::DoNotOptimize(trel::is_valid_utf8(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8Check)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

} // namespace

BENCHMARK_MAIN();

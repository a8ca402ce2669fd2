// What publishing an event costs a piece: with nobody watching (the price every log line,
// screen and request pays all the time: each is built, numbered and kept in the run's journal),
// and with a watcher whose reader keeps up.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "platform/core/log.hpp"
#include "platform/events/events.hpp"
#include "services/qorequest/QoRequestManager.hpp"

namespace {

namespace events = trel::platform::events;

// The process's hub, nobody watching: each event built, serialised and kept in the journal,
// whose oldest go once it is full (as in a long run).
void BM_PublishNoWatcher(benchmark::State &state) {
    std::int64_t built = 0;
    for (auto _ : state)
        events::publish("screen", "application", [&] {
            ++built;
            return nlohmann::json{{"event", "shown"}, {"screen", "purchase-sheet"}};
        });
    if (built != state.iterations())
        state.SkipWithError("an event was not built");
}
BENCHMARK(BM_PublishNoWatcher);

// A screen event built, serialised and queued for one watcher; the reader takes every 1,000.
void BM_PublishOneWatcher(benchmark::State &state) {
    events::Hub hub;
    auto watcher = hub.watch({}, {});
    std::string out;
    int n = 0;
    for (auto _ : state) {
        hub.publish("screen", "application", [] {
            return nlohmann::json{{"event", "shown"},
                                  {"screen", "purchase-sheet"},
                                  {"title", "Confirm your in-app purchase"},
                                  {"buttons", {"buy", "cancel"}}};
        });
        if (++n == 1000) {
            state.PauseTiming();
            out.clear();
            watcher->take(out);
            n = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_PublishOneWatcher);

// A log line into a sink that keeps nothing, with nobody watching and with a watcher: the
// price of the log event on top of the line itself (BM_LogLine in the foundation benchmarks).
void BM_LogLine(benchmark::State &state) {
    trel::LogSink old = trel::set_log_sink([](std::string_view) {});
    std::unique_ptr<events::Watcher> watcher;
    if (state.range(0))
        watcher = events::Hub::shared().watch({}, {});
    std::string out;
    int n = 0;
    for (auto _ : state) {
        trel::log_line("int qocloud_create_request_push_slot(const char *, const char *)", "%s",
                       "could not get default store");
        if (watcher && ++n == 1000) {
            state.PauseTiming();
            out.clear();
            watcher->take(out);
            n = 0;
            state.ResumeTiming();
        }
    }
    watcher.reset();
    trel::set_log_sink(std::move(old));
}
BENCHMARK(BM_LogLine)->ArgName("watched")->Arg(0)->Arg(1);

// A request created and deleted: two request events when watched.
void BM_RequestCreateDelete(benchmark::State &state) {
    trel::QoRequestManager m;
    std::unique_ptr<events::Watcher> watcher;
    if (state.range(0))
        watcher = events::Hub::shared().watch({}, {});
    std::string out;
    int n = 0;
    for (auto _ : state) {
        m.deleteRequest(m.createRequestWithType(201)->mId());
        if (watcher && ++n == 500) {
            state.PauseTiming();
            out.clear();
            watcher->take(out);
            n = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_RequestCreateDelete)->ArgName("watched")->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();

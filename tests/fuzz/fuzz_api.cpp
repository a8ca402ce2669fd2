// trel_fuzz: a libFuzzer target over the whole exported interface (api/trel_api.def).
//
// An input is a sequence of steps, read from its front. A step's first byte picks a function
// of the API list (or, from 0xF8 on, a device event: a universal link opened, a pause, a wait
// for background work); the bytes after it make the function's arguments, each by its
// parameter's type and its kind in the list (a URL, a slot list ...), so the table
// of callable functions is made from the API list itself and a new function is fuzzed as soon
// as it is listed (a parameter type without a generator does not compile). Between calls the
// main queue is drained and every system screen that is up is answered with a button the
// input picks (those bytes come from the input's far end, last byte first). At the end of an input,
// its screens are answered, the background queue is waited for, and every request it made is
// deleted; some of their ids stay behind, deleted, for later inputs to use as stale ids.
//
// The files: the state across inputs and the waits (fuzz_state), the input and its argument
// generators (fuzz_run.hpp, fuzz_words.cpp), the table of functions and the checks of their
// answers (fuzz_calls), the device around the calls and the entry points (here).
//
// The calls run on a sandbox device of their own (fuzz_device.cpp): a fresh temporary device
// folder and bundle, a local TLS server for HTTPS, and a proxy that keeps every transfer on it.
//
// Beyond the sanitizers, the target checks what the interface promises: an out-buffer is
// written exactly to its capacity (the text, then NULs) and the length returned fits; a
// returned text is readable to its NUL; a response body is readable to its length; a deleted
// id (or one never issued) has status -1 in every service.
//
// TREL_FUZZ_TRACE=1 prints every call with its arguments and answer (to replay a finding);
// TREL_FUZZ_LOG=1 keeps the services' log on standard error (dropped otherwise);
// TREL_FUZZ_PROFILE=1 prints at exit where the time went, by function and phase;
// TREL_FUZZ_MAX_CALLS=N ends the run once N calls have been made (for a long run).
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/trel_api.h"
#include "fuzz_calls.hpp"
#include "fuzz_device.hpp"
#include "fuzz_run.hpp"
#include "fuzz_state.hpp"
#include "platform/application/application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/store/purchase_journal.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/validation/validation_layer.hpp"

namespace trel::fuzz {
namespace {

// ---------------------------------------------------------------------------------------
// The device around the calls: screens, links, the queues.

// Answers every system screen that is up: the input picks the button (0: the default, then
// each button, a name that is no button, or leaving it up for now), from its far end.
void answer_screens(Run &r, bool byDefault) {
    for (int round = 0; round < 4; ++round) {
        bool pressed = false;
        for (const auto &screen : platform::shown_system_screens(platform::device_application())) {
            if (!screen->isShown())
                continue;
            std::uint8_t how = byDefault ? 0 : r.in.answer();
            std::string button;
            if (how == 0) {
                button = screen->defaultButton();
            } else if (how < 0xE0) {
                std::vector<std::string> names = screen->buttonNames();
                button = names.empty() ? "" : names[(how - 1) % names.size()];
            } else if (how < 0xF0) {
                continue; // left up
            } else {
                button = "no-such-button";
            }
            if (global().trace)
                std::fprintf(stderr, "screen %s: %s\n", screen->kind().c_str(), button.c_str());
            pressed = screen->press(button) || pressed;
            drain();
        }
        if (!pressed)
            return;
    }
}

// A universal link opened on the device, as device control's openurl does it.
void open_link(Run &r) {
    const char *url = r.text(Kind::DeepLink);
    bool otherType = (r.in.u8() % 8) == 7;
    std::string text = url ? url : "";
    r.end_call();
    if (!url)
        return;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return; // device control refuses what is not a URL
    platform::UserActivity activity;
    activity.activityType =
        otherType ? "NSUserActivityTypeOther" : platform::kActivityTypeBrowsingWeb;
    activity.webpageURL = text;
    char *scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
        std::string_view(scheme) == "file") {
        char *path = nullptr;
        if (curl_url_get(parsed.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) == CURLUE_OK && path)
            activity.webpageFilePath = path;
        curl_free(path);
    }
    curl_free(scheme);
    if (global().trace)
        std::fprintf(stderr, "open link %s\n", shown(text.c_str()).c_str());
    platform::device_application().continueUserActivity(activity);
}

void device_event(Run &r, std::uint8_t op) {
    static constexpr std::string_view kNames[] = {"(device event: link)",
                                                  "(device event: link)",
                                                  "(device event: pause)",
                                                  "(device event: background queue)",
                                                  "(device event: HTTPS transfers)",
                                                  "(device event: frames)"};
    Spent s(kNames[op - 0xF8]);
    switch (op) {
    case 0xF8:
    case 0xF9:
        open_link(r);
        break;
    case 0xFA:
        std::this_thread::sleep_for(std::chrono::milliseconds(r.in.u8() % 5));
        break;
    case 0xFB:
        platform::global_queue().wait_idle();
        break;
    case 0xFC: // this input's transfers (those of earlier inputs are theirs, and deleted)
        wait_for_transfers(r.https, std::chrono::milliseconds(50));
        break;
    default: { // 0xFD: a few frames: the work due in the next 4 ms runs when it is due
        auto until = Clock::now() + std::chrono::milliseconds(4);
        for (;;) {
            drain();
            std::optional<Clock::time_point> due = platform::main_queue().next_due();
            if (!due || *due > until || Clock::now() >= until)
                break;
            std::this_thread::sleep_until(*due);
        }
        break;
    }
    }
}

// The end of an input: its screens answered, the background work done, its requests deleted
// (some ids kept, deleted, for later inputs), the HTTPS transfers mostly ended.
void clean_up(Run &r) {
    // Quiet: no screen up, and nothing due to run. Work due later (a screen waiting for its
    // turn looks again every 50 ms) runs in a later input.
    auto until = Clock::now() + std::chrono::milliseconds(100);
    for (;;) {
        drain();
        answer_screens(r, true);
        bool shown = !platform::shown_system_screens(platform::device_application()).empty();
        std::optional<Clock::time_point> due = platform::main_queue().next_due();
        bool quiet = !shown && (!due || *due > Clock::now());
        if (quiet || Clock::now() > until)
            break;
        std::this_thread::sleep_for(kPoll);
    }
    {
        Spent s("(clean-up: background queue)");
        platform::global_queue().wait_idle();
    }
    drain();
    Global &g = global();
    for (const Made &m : r.live) {
        const std::string name = std::string(m.family) + "_delete_request";
        call_with_id(find_function(name) ? name : "qohttps_delete_request", m.id);
        r.deleted.push_back(m.id);
    }
    // A response stored before another service's delete dropped the id is forgotten too.
    for (int id : r.https)
        call_with_id("qohttps_delete_https_response", id);
    for (int id : r.deleted)
        if (id % 4 == 0) {
            g.stale.push_back(id);
            if (g.stale.size() > kStaleIds)
                g.stale.pop_front();
        }
    wait_for_https(kHttpsInFlight, std::chrono::seconds(10));
    if (g.inputs % kClearStoreEvery == 0) {
        try {
            if (platform::store::SandboxStoreKit *store = platform::sandbox_store_kit())
                store->clear();
        } catch (const std::exception &e) {
            fail(std::string("the store's history could not be cleared: ") + e.what());
        }
        platform::device_purchase_journal().clear();
    }
}

// The crash reporter takes over the fatal signals and std::terminate when the app-services
// backend is configured; the fuzzer's own handlers (which write the crashing input) are put
// back, so a crash is reported by libFuzzer.
void configure_backend_keeping_fuzzer_handlers() {
    constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};
    struct sigaction saved[std::size(kSignals)];
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], nullptr, &saved[i]);
    std::terminate_handler terminate = std::get_terminate();
    qofb_initialize();
    count_call();
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &saved[i], nullptr);
    std::set_terminate(terminate);
}

void report_at_exit() {
    Global &g = global();
    wait_for_https(0, std::chrono::seconds(5)); // no transfer left running through the exit
    double seconds = std::chrono::duration<double>(Clock::now() - g.start).count();
    std::fprintf(stderr, "trel_fuzz: %llu calls made in %llu inputs, %.0f s (%.0f calls/s)\n",
                 g.calls, g.inputs, seconds,
                 seconds > 0 ? static_cast<double>(g.calls) / seconds : 0.0);
    std::vector<std::pair<double, std::string>> spent;
    for (const auto &[what, entry] : g.spent)
        spent.emplace_back(entry.first, what + " x" + std::to_string(entry.second));
    std::sort(spent.rbegin(), spent.rend());
    for (std::size_t i = 0; i < spent.size() && i < 25; ++i)
        std::fprintf(stderr, "trel_fuzz: %8.2f s %s\n", spent[i].first, spent[i].second.c_str());
}

} // namespace
} // namespace trel::fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    using namespace trel::fuzz;
    // OpenSSL frees its global state in an exit handler unless its first initialisation says
    // not to; threads still in a TLS call then crash the exit. The URL session says so (the
    // fault this target found first: HttpsExit in the HTTPS integration tests), but here the
    // local servers set OpenSSL up before the session does, so the target says it first.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    try {
        sandbox();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "trel_fuzz: cannot set up the sandbox device: %s\n", e.what());
        std::exit(1);
    }
    // The validation layer checks every call, as in trel (its lines go where the log goes).
    trel::platform::validation::start();
    global().trace = std::getenv("TREL_FUZZ_TRACE") != nullptr;
    global().profile = std::getenv("TREL_FUZZ_PROFILE") != nullptr;
    if (const char *most = std::getenv("TREL_FUZZ_MAX_CALLS"))
        global().maxCalls = std::strtoull(most, nullptr, 10);
    if (!std::getenv("TREL_FUZZ_LOG"))
        trel::set_log_sink([](std::string_view) {});
    std::atexit(report_at_exit);
    configure_backend_keeping_fuzzer_handlers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace trel::fuzz;
    Run r(data, size);
    ++global().inputs;
    if (global().profile && global().inputEnded) {
        // The fuzzer's own work between two inputs: mutation, coverage, the corpus.
        auto &entry = global().spent["(libFuzzer, between inputs)"];
        entry.first += std::chrono::duration<double>(Clock::now() - *global().inputEnded).count();
        ++entry.second;
    }
    for (std::size_t step = 0; step < kMaxSteps && !r.in.done(); ++step) {
        std::uint8_t op = r.in.u8();
        if (op >= 0xF8 && op <= 0xFD) {
            device_event(r, op);
        } else {
            const Function &f = callable(op % callable_count());
            if (f.name == "qohttps_create_request_https") {
                Spent s("(waiting for HTTPS transfers)");
                wait_for_https(kHttpsInFlight, std::chrono::seconds(10));
            }
            Spent s(f.name);
            f.call(r, f);
        }
        Spent s("(main queue and screens)");
        drain();
        trel::platform::validation::frame(); // a step is a frame, as a pump of the game is
        answer_screens(r, false);
    }
    {
        Spent s("(clean-up)");
        clean_up(r);
    }
    if (global().maxCalls && global().calls >= global().maxCalls) {
        // libFuzzer takes an exit() from inside an input for a finding ("fuzz target exited",
        // status 77): the figures are printed here and the process ends without its exit
        // handlers. What the run found is already in the corpus and artifact folders.
        report_at_exit();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    global().inputEnded = Clock::now();
    return 0;
}

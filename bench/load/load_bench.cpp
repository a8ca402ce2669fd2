// Load figures over the whole interface, each run in the real trel on a fresh device folder
// with the load game (bench/load/game) and a local TLS server in this process:
//   requests  rounds of 10,000 live requests of every service family, every live request
//             polled every frame until all have ended; poll time per frame and RSS per round
//   https     rounds of 1,000 HTTPS requests made in one frame; time and RSS
//   control   100 device-control clients at once on control.sock, each sending verbs
//   restart   the game restarting 1,000 times, each pass leaving requests alive
//   hold      10 to 10,000 requests held pending (no answer from the server), polled every
//             frame: the poll time by the number of live requests, nothing else going on
// The game checks every request as it ends (status, and the body for HTTPS) and prints
// "FAIL: ..." for a lost or wrong one; this program exits non-zero when the game did, or when
// a device-control verb went unanswered or was refused. Nothing here checks a time.
//
// Usage: trel_load_bench --trel PATH --bundle DIR [--log] [MODE...]   (default: every mode)
// Sizes come from the environment: LOAD_ROUNDS, LOAD_REQUESTS, LOAD_HTTPS, LOAD_PASSES,
// LOAD_CLIENTS, LOAD_VERBS (per client), LOAD_SERVER_DELAY_MS (requests mode: the server's
// wait before each answer, 1 ms by default, so that requests stay in flight for a while).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/control/client.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"
#include "tls_test_server.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBodySize = 1024;

struct Options {
    std::string trel;
    std::string bundle;
    bool log = false;
};

int env_int(const char *name, int fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

std::string body_bytes() {
    std::string body(kBodySize, '\0');
    for (std::size_t i = 0; i < kBodySize; ++i)
        body[i] = static_cast<char>(i * 13);
    return body;
}

// The profile's frames: unpaced, as fast as the work allows (no display to wait for).
constexpr const char *kUnpaced = R"({"display": {"refresh_hz": 0}})";

// A device folder whose profile trusts the server's authority, keeps the cloud account
// inside the folder, lets the ads load without the sandbox's usual delays, and runs frames
// unpaced.
void write_profile(const trel::test::TempDir &device, const std::string &caPem) {
    device.write("ca.pem", caPem);
    nlohmann::json profile = {
        {"display", nlohmann::json::parse(kUnpaced).at("display")},
        {"https", {{"ca_file", "ca.pem"}}},
        {"cloud", {{"account", "bench"}, {"accounts_folder", "accounts"}}},
        {"ads", {{"start_after_ms", 0}, {"load_after_ms", 5}}},
    };
    device.write("device.json", profile.dump(2));
}

// Runs trel with the load game in `mode` and echoes the game's report lines. Returns the
// exit status.
int run_game(const Options &o, const trel::test::TempDir &device, const std::string &mode,
             const std::string &url, std::chrono::seconds limit) {
    ::setenv("TREL_BUNDLE", o.bundle.c_str(), 1);
    ::setenv("LOAD_MODE", mode.c_str(), 1);
    ::setenv("LOAD_URL", url.c_str(), 1);
    trel::test::ChildProcess trel({o.trel}, device.path(), !o.log);
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        std::optional<std::string> line = trel.line(std::chrono::seconds(60));
        if (!line)
            break;
        if (line->rfind("LOAD ", 0) == 0 || line->rfind("FAIL", 0) == 0) {
            std::printf("  %s\n", line->c_str() + (line->rfind("LOAD ", 0) == 0 ? 5 : 0));
            std::fflush(stdout);
        }
    }
    if (Clock::now() >= deadline) {
        std::printf("  trel did not end in %lld s\n", static_cast<long long>(limit.count()));
        trel.kill();
    }
    int status = trel.wait();
    std::printf("  trel ended with status %d\n", status);
    return status;
}

trel::test::HttpReply kib_reply(const std::string &body, int delayMs) {
    trel::test::HttpReply reply;
    reply.delayMs = delayMs;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.body = body;
    return reply;
}

// `delayMs`: how long the server waits before each answer, which keeps requests in flight.
int run_with_server(const Options &o, const std::string &mode, int delayMs,
                    std::chrono::seconds limit) {
    trel::test::Certificates certificates = trel::test::make_certificates("trel load bench");
    const std::string body = body_bytes();
    // /hold: no answer until the client gives up (the hold mode's requests stay pending).
    trel::test::TlsTestServer server(certificates, [&](const trel::test::HttpRequest &request) {
        trel::test::HttpReply reply = kib_reply(body, delayMs);
        if (request.target == "/hold")
            reply.kind = trel::test::HttpReply::Kind::Hang;
        return reply;
    });
    trel::test::TempDir device("trel-load");
    write_profile(device, certificates.caPem);
    ::setenv("LOAD_HOLD_URL", server.url("/hold").c_str(), 1);
    int status = run_game(o, device, mode, server.url("/kib"), limit);
    std::printf("  server: %zu requests served over %zu connections, %.2f s CPU\n",
                server.requestsServed(), server.connectionsAccepted(), server.cpuSeconds());
    return status;
}

double percentile(std::vector<double> sorted, double p) {
    if (sorted.empty())
        return 0;
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

// Many clients at once on the device-control socket of a running trel, each sending `verbs`
// requests one after another over a connection each (the protocol's one request per
// connection).
int run_control(const Options &o) {
    const int clients = env_int("LOAD_CLIENTS", 100);
    const int verbs = env_int("LOAD_VERBS", 100);
    trel::test::TempDir device("trel-load");
    device.write("device.json", kUnpaced);
    ::setenv("TREL_BUNDLE", o.bundle.c_str(), 1);
    ::setenv("LOAD_MODE", "idle", 1);
    trel::test::ChildProcess trel({o.trel}, device.path(), !o.log);
    if (!trel.waitFor("LOAD idle: ready", std::chrono::seconds(60))) {
        std::printf("  trel did not start\n");
        return 1;
    }
    std::atomic<int> refused{0}, wrong{0};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<std::string> firstError(static_cast<std::size_t>(clients));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    const nlohmann::json request = {{"verb", "screens"}, {"args", nlohmann::json::array()}};
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto &mine = latencies[static_cast<std::size_t>(c)];
            mine.reserve(static_cast<std::size_t>(verbs));
            ++ready;
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < verbs; ++i) {
                std::string why;
                auto t0 = Clock::now();
                auto reply = trel::platform::control::call(device.path(), request, &why);
                mine.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
                if (!reply) {
                    ++refused;
                    if (firstError[static_cast<std::size_t>(c)].empty())
                        firstError[static_cast<std::size_t>(c)] = why;
                } else if (!reply->value("ok", false) || !(*reply)["result"].is_array()) {
                    ++wrong;
                    if (firstError[static_cast<std::size_t>(c)].empty())
                        firstError[static_cast<std::size_t>(c)] = reply->dump();
                }
            }
        });
    }
    while (ready < clients)
        std::this_thread::yield();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto t0 = Clock::now();
    go = true;
    for (auto &t : threads)
        t.join();
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto &l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    double sum = 0;
    for (double v : all)
        sum += v;
    std::printf("  %d clients x %d \"screens\" verbs: %zu answered, %d refused or unanswered, "
                "%d wrong, in %.2f s (%.0f verbs/s)\n",
                clients, verbs, all.size() - static_cast<std::size_t>(refused + wrong),
                refused.load(), wrong.load(), wall, static_cast<double>(all.size()) / wall);
    std::printf("  latency per verb: mean %.2f ms, median %.2f ms, 90th %.2f ms, 99th %.2f ms, "
                "max %.2f ms\n",
                sum / static_cast<double>(all.size()) * 1e3, percentile(all, 0.5) * 1e3,
                percentile(all, 0.9) * 1e3, percentile(all, 0.99) * 1e3, all.back() * 1e3);
    int shown = 0;
    for (const std::string &e : firstError)
        if (!e.empty() && shown++ < 5)
            std::printf("  FAIL: %s\n", e.c_str());

    std::string why;
    auto quit = trel::platform::control::call(
        device.path(),
        {{"verb", "openurl"}, {"args", nlohmann::json::array({"https://load.example/quit"})}},
        &why);
    if (!quit || !quit->value("ok", false))
        std::printf("  FAIL: openurl: %s\n", quit ? quit->dump().c_str() : why.c_str());
    while (auto line = trel.line(std::chrono::seconds(30)))
        if (line->rfind("LOAD ", 0) == 0 || line->rfind("FAIL", 0) == 0)
            std::printf("  %s\n", line->c_str() + (line->rfind("LOAD ", 0) == 0 ? 5 : 0));
    int status = trel.wait();
    bool socketGone = !fs::exists(device.path() / trel::platform::control::kSocketName);
    std::printf("  trel ended with status %d; control.sock %s\n", status,
                socketGone ? "removed" : "LEFT BEHIND");
    return (refused == 0 && wrong == 0 && status == 0 && socketGone) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    std::vector<std::string> modes;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--trel" && i + 1 < argc)
            o.trel = argv[++i];
        else if (a == "--bundle" && i + 1 < argc)
            o.bundle = argv[++i];
        else if (a == "--log")
            o.log = true;
        else
            modes.push_back(a);
    }
    if (o.trel.empty() || o.bundle.empty()) {
        std::fprintf(stderr, "usage: trel_load_bench --trel PATH --bundle DIR [--log] "
                             "[requests|hold|https|control|restart...]\n");
        return 2;
    }
    o.trel = fs::absolute(o.trel).string();
    o.bundle = fs::absolute(o.bundle).string();
    if (modes.empty())
        modes = {"requests", "hold", "https", "control", "restart"};
    const int requests = env_int("LOAD_REQUESTS", 10000);
    int failed = 0;
    for (const std::string &mode : modes) {
        std::printf("%s\n", mode.c_str());
        std::fflush(stdout);
        auto t0 = Clock::now();
        int status;
        if (mode == "requests") {
            ::setenv("LOAD_REQUESTS", std::to_string(requests).c_str(), 1);
            status = run_with_server(o, "requests", env_int("LOAD_SERVER_DELAY_MS", 1),
                                     std::chrono::seconds(3600));
        } else if (mode == "https") {
            ::setenv("LOAD_REQUESTS", std::to_string(env_int("LOAD_HTTPS", 1000)).c_str(), 1);
            status = run_with_server(o, "https", 0, std::chrono::seconds(1800));
        } else if (mode == "hold") {
            status = run_with_server(o, "hold", 0, std::chrono::seconds(600));
        } else if (mode == "control") {
            status = run_control(o);
        } else if (mode == "restart") {
            status = run_with_server(o, "restart", 0, std::chrono::seconds(3600));
        } else {
            std::printf("  unknown mode\n");
            status = 2;
        }
        std::printf("  %s: %s in %.1f s\n", mode.c_str(), status == 0 ? "passed" : "FAILED",
                    std::chrono::duration<double>(Clock::now() - t0).count());
        std::fflush(stdout);
        failed += status != 0;
    }
    return failed == 0 ? 0 : 1;
}

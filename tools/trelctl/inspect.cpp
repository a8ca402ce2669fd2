// The device inspector's server. It reaches trel only through device control: one `watch`
// connection per open page for the live view (bridged to the page as server-sent events), the
// ordinary verbs for snapshots and actions. Each page's stream begins with the run's journal, so
// a page opened or reloaded late shows the run from its start; each event goes out with the id
// "RUN SEQ", and a stream the browser takes up again (Last-Event-ID) skips what it had. Without
// a running trel it reads the device folder itself, and each page's event stream keeps trying
// to reach trel again.
//
// Sound by default: the server (page_server.hpp) binds 127.0.0.1, refuses other users' connections
// at accept and bounds every request head; every request is checked and answered by the page's
// API (page_api.hpp: the Host, the session token, same-origin POSTs with bounded JSON bodies); no
// CORS headers; a Content-Security-Policy that allows only the page's own files.
#include "tools/trelctl/inspect.hpp"

#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/control/client.hpp"
#include "platform/control/verbs.hpp"
#include "platform/device/device.hpp"
#include "platform/device/device_folder.hpp"
#include "platform/device/json_text.hpp"
#include "tools/trelctl/folder_verbs.hpp"
#include "tools/trelctl/page_api.hpp"
#include "tools/trelctl/page_server.hpp"

namespace trelctl {

namespace {

namespace fs = std::filesystem;
namespace control = trel::platform::control;
using nlohmann::json;

constexpr auto kRetryEvery = std::chrono::milliseconds(500);
constexpr auto kHeartbeatEvery = std::chrono::seconds(10);
constexpr auto kVerbTimeout = std::chrono::milliseconds(5000);

std::string random_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("no random source: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static const char *hex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(hex[b >> 4]);
        token.push_back(hex[b & 15]);
    }
    return token;
}

// ---- the watch stream ----------------------------------------------------------------------

// The last event a page's stream had, from its Last-Event-ID ("RUN SEQ").
struct Seen {
    std::string run;
    std::uint64_t seq = 0;
};

Seen seen_from(const std::string &id) {
    Seen seen;
    const std::size_t space = id.rfind(' ');
    if (space == std::string::npos || space + 1 >= id.size())
        return seen;
    const std::string number = id.substr(space + 1);
    if (number.size() > 19 || number.find_first_not_of("0123456789") != std::string::npos)
        return seen;
    seen.run = id.substr(0, space);
    seen.seq = std::strtoull(number.c_str(), nullptr, 10);
    return seen;
}

// The seq of an event line as trel writes it: `{"seq":N,...`.
std::uint64_t seq_of(const std::string &line) {
    constexpr std::string_view kHead = "{\"seq\":";
    if (line.compare(0, kHead.size(), kHead) != 0)
        return 0;
    return std::strtoull(line.c_str() + kHead.size(), nullptr, 10);
}

// A run's name as an event id carries it: the reply's text, kept to what an id line may hold.
bool plain_run_name(const std::string &run) {
    return !run.empty() && run.size() <= 64 &&
           run.find_first_not_of("0123456789-") == std::string::npos;
}

// Feeds one page's event stream until the page goes or trelctl stops: trel's events as
// `data:` lines, from the start of each run, and an event "trel" each time trel comes or goes.
void stream_events(const fs::path &folder, EventSink &sink) {
    const Seen seen = seen_from(sink.last_event_id());
    auto write = [&](const std::string &text) { return sink.write(text); };
    auto status = [&](bool running, bool live, const std::string &why) {
        json s = {{"running", running}, {"live", live}};
        if (!why.empty())
            s["why"] = why;
        return write("event: trel\ndata: " + page_json_text(s) + "\n\n");
    };
    auto last_write = std::chrono::steady_clock::now();
    auto heartbeat = [&]() {
        if (std::chrono::steady_clock::now() - last_write < kHeartbeatEvery)
            return true;
        last_write = std::chrono::steady_clock::now();
        return write(": still here\n\n");
    };
    if (!write("retry: 1000\n\n"))
        return;
    std::optional<bool> said;
    std::string said_why;
    while (sink.open()) {
        std::string why;
        bool refused = false;
        std::unique_ptr<control::WatchStream> stream = control::WatchStream::open(
            folder, {}, &why, &refused, std::chrono::milliseconds(5000), 0);
        if (!stream) {
            if (said != false || why != said_why) {
                if (!status(refused, false, why))
                    return;
                said = false;
                said_why = why;
                last_write = std::chrono::steady_clock::now();
            }
            for (auto until = std::chrono::steady_clock::now() + kRetryEvery;
                 std::chrono::steady_clock::now() < until && sink.open();)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!heartbeat())
                return;
            continue;
        }
        if (!status(true, true, ""))
            return;
        said = true;
        said_why.clear();
        last_write = std::chrono::steady_clock::now();
        // The same run as the page's last event: what it had is not sent again.
        std::string run = control::text_field(stream->accepted(), "run");
        if (!plain_run_name(run))
            run.clear();
        const std::uint64_t had = !run.empty() && run == seen.run ? seen.seq : 0;
        std::string line;
        while (sink.open()) {
            control::WatchStream::Next got = stream->next(line, std::chrono::milliseconds(200));
            if (got == control::WatchStream::Next::ended)
                break;
            if (got != control::WatchStream::Next::event) {
                if (!heartbeat())
                    return;
                continue;
            }
            const std::uint64_t seq = seq_of(line);
            if (seq != 0 && seq <= had)
                continue;
            const std::string id =
                run.empty() ? "" : "id: " + run + " " + std::to_string(seq) + "\n";
            if (!write(id + "data: " + line + "\n\n"))
                return;
            last_write = std::chrono::steady_clock::now();
        }
    }
}

// ---- the server ----------------------------------------------------------------------------

// What the page's answers reach: trel of the device folder through device control, or the
// folder itself.
struct FolderDevice final : PageDevice {
    fs::path dir;

    std::optional<json> call(const std::string &verb, const json &args, std::string &why) override {
        return control::call(dir, json{{"verb", verb}, {"args", args}}, &why, kVerbTimeout);
    }
    std::optional<json> from_folder(const std::string &verb,
                                    const std::vector<std::string> &args) override {
        return answer_from_folder(dir, verb, args);
    }
    // The running trel's `device` verb reads its folder with the same function.
    json folder() override {
        return trel::platform::describe_device(trel::platform::DeviceProfile(dir));
    }
};

int usage() {
    std::fputs("usage: trelctl [--device DIR] inspect [--port N]\n"
               "  serves the device inspector on 127.0.0.1 (port 0: any free port) until\n"
               "  interrupted; its first line is the page's URL with the session token\n",
               stderr);
    return 2;
}

} // namespace

int run_inspect(const fs::path &device, const std::vector<std::string> &args) {
    int port = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "--port") && i + 1 < args.size()) {
            char *end = nullptr;
            long p = std::strtol(args[i + 1].c_str(), &end, 10);
            if (!end || *end || p < 0 || p > 65535)
                return usage();
            port = static_cast<int>(p);
            ++i;
        } else if (args[i] == "--help" || args[i] == "-h") {
            usage();
            return 0;
        } else {
            return usage();
        }
    }

    // The signals are taken by this thread alone (sigwait); the server's threads inherit the
    // mask. A page that goes away mid-write must not end trelctl.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    FolderDevice folder_device;
    folder_device.dir = device;
    std::string token;
    try {
        token = random_token();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "trelctl: %s\n", e.what());
        return 1;
    }
    PageApi api(token, 0, folder_device);
    PageServer server(api, [&device](EventSink &sink) { stream_events(device, sink); });
    int bound = server.listen(port);
    if (bound <= 0) {
        std::fprintf(stderr, "trelctl: cannot listen on 127.0.0.1:%d: %s\n", port,
                     std::strerror(errno));
        return 1;
    }
    api.set_port(bound);
    server.start();
    std::printf("inspector: http://127.0.0.1:%d/?token=%s\n", bound, token.c_str());
    std::printf("device folder: %s (Ctrl-C stops)\n", device.c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&signals, &signal);
    server.stop();
    return 0;
}

} // namespace trelctl

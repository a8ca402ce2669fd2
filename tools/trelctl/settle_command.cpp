#include "tools/trelctl/settle_command.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include "platform/control/client.hpp"

namespace trelctl {

namespace {

namespace control = trel::platform::control;
using Clock = std::chrono::steady_clock;

constexpr const char *kUsage = "usage: trelctl [--device DIR] settle [--timeout SECONDS]\n";
constexpr double kDefaultTimeout = 10;

std::vector<std::string> lines_of(const nlohmann::json &reply, const char *key) {
    std::vector<std::string> out;
    const nlohmann::json list = reply.value(key, nlohmann::json::array());
    if (list.is_array())
        for (const nlohmann::json &line : list)
            if (line.is_string())
                out.push_back(line.get<std::string>());
    return out;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &line : lines)
        out += (out.empty() ? "" : "; ") + line;
    return out;
}

// Not strtod: a number read the same whatever the locale.
bool parse_seconds(const std::string &text, double &seconds) {
    const char *end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, seconds);
    return !text.empty() && ec == std::errc() && stop == end && std::isfinite(seconds) &&
           seconds >= 0 && seconds <= 24 * 3600;
}

} // namespace

int run_settle(const std::filesystem::path &device, const std::vector<std::string> &args) {
    double timeout = kDefaultTimeout;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            std::fputs(kUsage, stdout);
            std::puts("  returns once the device has nothing left to do of its own accord: the "
                      "main queue empty,\n  no work in flight, no timer due within 50 ms of "
                      "device time; prints what it waited for");
            return 0;
        }
        std::string value;
        if (args[i] == "--timeout" && i + 1 < args.size())
            value = args[++i];
        else if (args[i].rfind("--timeout=", 0) == 0)
            value = args[i].substr(10);
        else {
            std::fprintf(stderr, "trelctl: settle: unexpected \"%s\"; %s", args[i].c_str(), kUsage);
            return 2;
        }
        if (!parse_seconds(value, timeout)) {
            std::fprintf(stderr,
                         "trelctl: settle: not a time-out: \"%s\" (seconds, from 0 to 86400)\n",
                         value.c_str());
            return 2;
        }
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    const nlohmann::json request = {{"verb", "settle"}, {"args", nlohmann::json::array()}};
    std::vector<std::string> waitedFor; // in the order first seen
    std::set<std::string> seen;
    for (;;) {
        const Clock::time_point asked = Clock::now();
        std::string why;
        std::optional<nlohmann::json> reply = control::call(device, request, &why);
        if (!reply) {
            std::fprintf(stderr, "trelctl: %s\n", why.c_str());
            return 3;
        }
        if (!(*reply)["ok"].is_boolean() || !(*reply)["ok"].get<bool>()) {
            std::fprintf(stderr, "trelctl: %s\n", reply->value("error", "settle failed").c_str());
            return 1;
        }
        const nlohmann::json look = (*reply)["result"];
        std::vector<std::string> holding = lines_of(look, "busy");
        for (std::string &due : lines_of(look, "due"))
            holding.push_back(std::move(due));
        if (look.value("settled", false)) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            std::printf("settled in %lld ms (the clock %s)\n", static_cast<long long>(ms.count()),
                        look.value("clock", "running") == "stopped" ? "is stopped" : "runs");
            std::printf("waited for: %s\n",
                        waitedFor.empty() ? "nothing" : joined(waitedFor).c_str());
            if (std::vector<std::string> waiting = lines_of(look, "waiting"); !waiting.empty())
                std::printf("waiting for a person: %s\n", joined(waiting).c_str());
            if (const auto next = look.find("next_timer");
                next != look.end() && next->is_object()) {
                std::string what = next->value("what", "");
                std::printf("next timer: %s: %s at %s\n", next->value("owner", "").c_str(),
                            what.empty() ? "a timer" : what.c_str(), next->value("at", "").c_str());
            }
            return 0;
        }
        for (const std::string &line : holding)
            if (seen.insert(line.substr(0, line.find(" (due"))).second)
                waitedFor.push_back(line);
        if (Clock::now() >= deadline) {
            std::fprintf(stderr, "trelctl: settle: not settled within %g s; still busy: %s\n",
                         timeout, joined(holding).c_str());
            return 1;
        }
        // Each look waits for the game's next frame; a game without frame pacing answers at
        // once, so the next look waits a little.
        if (Clock::now() - asked < std::chrono::milliseconds(1))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace trelctl

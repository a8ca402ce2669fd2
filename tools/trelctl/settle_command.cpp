/*
 * Polls the device's settle verb and reports how the wait ended. run_settle reads the options and
 * supplies two callbacks, one that asks the device and one that spaces the questions; settle_until
 * loops over them and returns the exit status and texts without printing. The loop therefore knows
 * nothing of the connection, and can be driven by any look and pause.
 */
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

// A missing key or a value that is not an array gives no lines, and items that are not strings are
// skipped. The reply itself must be an object, or value() throws.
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
    // The whole text must be the number: "2.5" passes, "5s", "+5" and " 5" do not. from_chars also
    // reads "inf" and "nan", which isfinite refuses.
    const char *end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, seconds);
    return !text.empty() && ec == std::errc() && stop == end && std::isfinite(seconds) &&
           seconds >= 0 && seconds <= 24 * 3600;
}

} // namespace

SettleOutcome settle_until(const SettleLook &look, std::chrono::duration<double> timeout,
                           const std::function<void()> &pause) {
    const Clock::time_point start = Clock::now();
    // The cast turns fractional seconds into whole clock ticks. The limit of 86400 s in
    // parse_seconds keeps the sum well within the clock's range.
    const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(timeout);
    std::vector<std::string> waitedFor; // in the order first seen
    // Holds each line up to its first " (", while waitedFor keeps the full line. For example
    // "queue (3)" and a later "queue (1)" share the key "queue", so only "queue (3)" is listed.
    std::set<std::string> seen;
    SettleOutcome outcome;
    for (;;) {
        std::string why;
        // The status a failed look ends with if it sets none itself.
        int status = 1;
        std::optional<nlohmann::json> answer = look(status, why);
        // A failed look ends the wait at once; it is not tried again.
        if (!answer) {
            outcome.status = status;
            outcome.err = "trelctl: " + why + "\n";
            return outcome;
        }
        // Rebuilt at each look, busy lines before due ones, so the time-out message names what
        // holds now and not what held earlier.
        std::vector<std::string> holding = lines_of(*answer, "busy");
        for (std::string &due : lines_of(*answer, "due"))
            holding.push_back(std::move(due));
        // Tested before the deadline: a time-out of 0 still gets one look, and a settled answer
        // that arrives late still counts. An answer without the key is not settled.
        if (answer->value("settled", false)) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            outcome.out = "settled in " + std::to_string(ms.count()) + " ms (the clock " +
                          (answer->value("clock", "running") == "stopped" ? "is stopped" : "runs") +
                          ")\nwaited for: " +
                          (waitedFor.empty() ? std::string("nothing") : joined(waitedFor)) + "\n";
            if (std::vector<std::string> waiting = lines_of(*answer, "waiting"); !waiting.empty())
                outcome.out += "waiting for a person: " + joined(waiting) + "\n";
            // Without a timer object, null included, the line is left out.
            if (const auto next = answer->find("next_timer");
                next != answer->end() && next->is_object()) {
                std::string what = next->value("what", "");
                outcome.out += "next timer: " + next->value("owner", "") + ": " +
                               (what.empty() ? "a timer" : what) + " at " + next->value("at", "") +
                               "\n";
            }
            return outcome;
        }
        // Each thing once, as first seen: the main queue's count or a timer's distance changes
        // from one look to the next.
        for (const std::string &line : holding)
            if (seen.insert(line.substr(0, line.find(" ("))).second)
                waitedFor.push_back(line);
        // Checked only between looks, so a slow look can carry the wait past the time-out.
        if (Clock::now() >= deadline) {
            // %g drops needless zeros: 10 prints as "10" and 2.5 as "2.5".
            char limit[32];
            std::snprintf(limit, sizeof limit, "%g", timeout.count());
            outcome.status = 1;
            outcome.err = "trelctl: settle: not settled within " + std::string(limit) +
                          " s; still busy: " + joined(holding) + "\n";
            return outcome;
        }
        pause();
    }
}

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
        // A --timeout with no word after it falls through to the "unexpected" message. The form
        // "--timeout=" with nothing behind it gives an empty value, which parse_seconds refuses.
        // When repeated, the last one wins.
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
    const nlohmann::json request = {{"verb", "settle"}, {"args", nlohmann::json::array()}};
    // When the latest look began: look sets it and pause reads it, so both capture it by
    // reference.
    Clock::time_point asked{};
    auto look = [&](int &status, std::string &why) -> std::optional<nlohmann::json> {
        asked = Clock::now();
        std::optional<nlohmann::json> reply = control::call(device, request, &why);
        if (!reply) {
            status = 3;
            return std::nullopt;
        }
        // On a reply object without "ok", the lookup yields null, which is no boolean and so
        // counts as a failure.
        if (!(*reply)["ok"].is_boolean() || !(*reply)["ok"].get<bool>()) {
            status = 1;
            why = reply->value("error", "settle failed");
            return std::nullopt;
        }
        return (*reply)["result"];
    };
    // Each look waits for the game's next frame; a game without frame pacing answers at once,
    // so the next look waits a little.
    auto pause = [&] {
        // A look that took 16 ms has already waited and the next follows directly; one answered in
        // 0.2 ms is followed by a sleep of at least 1 ms, which keeps the loop from spinning.
        if (Clock::now() - asked < std::chrono::milliseconds(1))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    SettleOutcome outcome = settle_until(look, std::chrono::duration<double>(timeout), pause);
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    return outcome.status;
}

} // namespace trelctl

// Device control of the device clock.
#include "platform/clock/clock_verbs.hpp"

#include <charconv>

#include "platform/clock/device_clock.hpp"

namespace trel::platform {

using control::ControlError;

namespace {
constexpr const char *kUsage = "clock | clock advance DURATION | clock set TIME | clock rate R | "
                               "clock reset";
} // namespace

// Each changing verb leaves its outcome in `done` and `why`, so a refusal by the clock becomes a
// ControlError in one place, and a success answers with the clock's reading after the change.
nlohmann::json run_clock_verb(DeviceClock &clock, const std::vector<std::string> &args,
                              bool running) {
    control::expect_args(args, 0, 2, kUsage);
    std::string why;
    bool done = true;
    if (args.empty()) {
        return clock.describe();
    } else if (args[0] == "advance" && args.size() == 2) {
        std::optional<double> seconds = parse_duration(args[1]);
        if (!seconds)
            throw ControlError("not a duration: \"" + args[1] +
                               "\" (a positive number with a unit: 90s, 15m, 12h, 30d, 1w)");
        done = clock.advance(*seconds, &why);
    } else if (args[0] == "set" && args.size() == 2) {
        std::optional<double> time = parse_iso8601(args[1]);
        if (!time)
            throw ControlError("not an ISO 8601 time: \"" + args[1] +
                               "\" (such as 2027-01-31T09:30:00Z)");
        // `!running` is the permission to go backwards: with a game running, a time before the
        // device's now is refused.
        done = clock.set(*time, !running, &why);
    } else if (args[0] == "rate" && args.size() == 2) {
        // Not strtod: the game may have changed the locale's decimal sign.
        double rate = 0;
        const char *end = args[1].data() + args[1].size();
        auto [stop, ec] = std::from_chars(args[1].data(), end, rate);
        // from_chars stops at the first character it can't use, so "2x" would read as 2 without
        // the test on `stop`. Zero, negative numbers and "inf" parse here and are refused by
        // setRate.
        if (args[1].empty() || ec != std::errc() || stop != end)
            throw ControlError("not a rate: \"" + args[1] + "\"");
        done = clock.setRate(rate, &why);
    } else if (args[0] == "reset" && args.size() == 1) {
        done = clock.reset(!running, &why);
    } else {
        // A known verb with the wrong number of arguments ends here too, such as "advance" without
        // a duration.
        throw ControlError(std::string("usage: ") + kUsage);
    }
    if (!done)
        throw ControlError(why);
    return clock.describe();
}

void add_clock_verbs(control::Verbs &verbs) {
    verbs.add(control::Verb{
        "clock", "[advance DURATION | set TIME | rate R | reset]",
        "the device clock: shows it, moves it forward (90s, 12h, 30d), sets it (ISO 8601), its "
        "rate, back to the wall clock",
        [](const std::vector<std::string> &args) -> nlohmann::json {
            // This verb runs inside trel, so `running` is true and neither set nor reset may move
            // the clock back.
            return run_clock_verb(device_clock(), args, true);
        }});
}

} // namespace trel::platform

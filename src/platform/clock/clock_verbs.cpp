// Device control of the device clock.
#include "platform/clock/clock_verbs.hpp"

#include <charconv>
#include <memory>
#include <optional>

#include "platform/clock/device_clock.hpp"
#include "platform/clock/settle.hpp"

namespace trel::platform {

using control::Args;
using control::ControlError;

namespace {

// `why` must stay a reference: callers pass it in the same call that fills it, and the order in
// which arguments are evaluated is not fixed. A copy could be taken while it is still empty.
void done_or_throw(bool done, const std::string &why) {
    if (!done)
        throw ControlError(why);
}

// The clock after a move, with the timers the move ran (a stopped clock's advance or set).
nlohmann::json moved(DeviceClock &clock, const std::vector<ClockTimer> &fired) {
    nlohmann::json out = clock.describe();
    if (!fired.empty()) {
        nlohmann::json list = nlohmann::json::array();
        // For a timer that was already overdue, `due` holds the time the clock stood at when it
        // ran, not the earlier time it was armed for.
        for (const ClockTimer &t : fired)
            list.push_back({{"at", format_iso8601(t.due)}, {"owner", t.owner}, {"what", t.what}});
        out["fired"] = std::move(list);
    }
    return out;
}

} // namespace

// Every handler keeps its own copy of `clock` and calls it only when the verb runs, so building
// the table does not create a clock. `running` is passed on negated, as the permission to go
// backwards.
control::Verb clock_verb(std::function<DeviceClock &()> clock, bool running) {
    return {"clock",
            "the device clock: shows it, moves it forward (90s, 12h, 30d), sets it (ISO 8601), its "
            "rate, stops it and lets it run, back to the wall clock",
            {
                {"",
                 {},
                 "shows the clock: its time, rate, whether it runs, and its next timer",
                 [clock](const Args &) -> nlohmann::json { return clock().describe(); },
                 {"state"}},
                {"advance",
                 {"DURATION"},
                 "moves it forward (a number with a unit: 250ms, 90s, 15m, 12h, 30d, 1w); stopped, "
                 "it runs what falls due on the way, in order of due time",
                 [clock](const Args &args) -> nlohmann::json {
                     // Parts add up, so "1h30m" is 3600 + 1800 = 5400 seconds. A bare "90" has no
                     // unit and is refused, as is a total of zero.
                     std::optional<double> seconds = parse_duration(args[0]);
                     if (!seconds)
                         throw ControlError(
                             "not a duration: \"" + args[0] +
                             "\" (a positive number with a unit: 250ms, 90s, 15m, 12h, 30d, 1w)");
                     std::string why;
                     std::vector<ClockTimer> fired;
                     // `fired` is filled only when a stopped clock with a queue steps through its
                     // timers. On a running clock the offset just grows and the timers are checked
                     // at a later drain, so the answer lists none.
                     done_or_throw(clock().advance(*seconds, &why, &fired), why);
                     return moved(clock(), fired);
                 }},
                {"set",
                 {"TIME"},
                 "sets it (ISO 8601, such as 2027-01-31T09:30:00Z)",
                 [clock, running](const Args &args) -> nlohmann::json {
                     // A date alone means midnight UTC, and a time without a zone is read as UTC.
                     // An offset is subtracted: 09:30:00+02:00 becomes 07:30:00Z.
                     std::optional<double> time = parse_iso8601(args[0]);
                     if (!time)
                         throw ControlError("not an ISO 8601 time: \"" + args[0] +
                                            "\" (such as 2027-01-31T09:30:00Z)");
                     std::string why;
                     std::vector<ClockTimer> fired;
                     done_or_throw(clock().set(*time, !running, &why, &fired), why);
                     return moved(clock(), fired);
                 }},
                {"rate",
                 {"R"},
                 "how fast it runs against the wall clock (above 0, at most 1e6)",
                 [clock](const Args &args) -> nlohmann::json {
                     // Not strtod: the game may have changed the locale's decimal sign.
                     double rate = 0;
                     const char *end = args[0].data() + args[0].size();
                     // The whole argument must be consumed: "1,5" stops at the comma and is
                     // refused. Text such as "0", "inf" or "nan" does parse here, and setRate()
                     // then turns it down by its range check.
                     auto [stop, ec] = std::from_chars(args[0].data(), end, rate);
                     if (args[0].empty() || ec != std::errc() || stop != end)
                         throw ControlError("not a rate: \"" + args[0] + "\"");
                     std::string why;
                     done_or_throw(clock().setRate(rate, &why), why);
                     return clock().describe();
                 }},
                {"stop",
                 {},
                 "stops it: it moves only by advance and set, and runs the timers on the way",
                 [clock](const Args &) -> nlohmann::json {
                     std::string why;
                     // Stopping a clock that is already stopped succeeds and changes nothing, so
                     // the verb can be repeated.
                     done_or_throw(clock().stop(&why), why);
                     return clock().describe();
                 }},
                {"run",
                 {},
                 "lets a stopped clock run again, at its rate, from where it stands",
                 [clock](const Args &) -> nlohmann::json {
                     std::string why;
                     // The offset is taken afresh from the wall clock, so the time spent stopped
                     // is not caught up. Stopped at 1000 and run when the wall says 1600, the
                     // clock gets an offset of -600 and goes on from 1000.
                     done_or_throw(clock().run(&why), why);
                     return clock().describe();
                 }},
                {"reset",
                 {},
                 "back to the wall clock, running at rate 1",
                 [clock, running](const Args &) -> nlohmann::json {
                     std::string why;
                     // With a game running this is refused if the clock is more than a millisecond
                     // ahead of the wall clock. A clock that is behind jumps forward, and a
                     // stopped one runs again.
                     done_or_throw(clock().reset(!running, &why), why);
                     return clock().describe();
                 }},
            }};
}

nlohmann::json run_clock_verb(DeviceClock &clock, const std::vector<std::string> &args,
                              bool running) {
    // The table lives only for this call, so holding `clock` by reference is enough.
    return clock_verb([&clock]() -> DeviceClock & { return clock; }, running).call(args);
}

void add_clock_verbs(control::Verbs &verbs) {
    // The function itself is passed, not its result, so the device clock is not made until a verb
    // asks for it.
    verbs.add(clock_verb(device_clock, true));
    verbs.add(settle_verb());
}

void add_clock_folder_verbs(control::Verbs &verbs, const std::filesystem::path &device) {
    // With no game running the clock is the device folder's file, and may go back.
    auto clock = std::make_shared<std::optional<DeviceClock>>();
    // The handlers copy this function, so the clock sits behind a shared pointer: all copies then
    // use one clock and see each other's moves.
    verbs.add(clock_verb(
        [clock, device]() -> DeviceClock & {
            // The file is read at the first verb, not at registration. Without a queue no timers
            // run: advancing a stopped clock only writes its new reading.
            if (!*clock)
                clock->emplace(device / "clock.json", nullptr);
            return **clock;
        },
        false));
}

} // namespace trel::platform

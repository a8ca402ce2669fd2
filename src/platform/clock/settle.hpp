// Whether the device has settled: nothing left to do of its own accord. Every piece answers for
// itself (its registration's SETTLE, handed over at start by the host); the device is settled
// when no piece has work in flight and no timer on the device clock is due: within 50 ms of
// device time on a running clock, reached already on a stopped one (whose future timers wait
// for `clock advance`). What waits for a person never holds it up; it is named.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock/device_clock.hpp"
#include "platform/control/verbs.hpp"
#include "platform/core/settle.hpp"

namespace trel::platform {

struct SettlePart {
    const char *piece; // its registered name
    SettleAnswer answer;
};

// The pieces' answers, in the order they registered. Also makes the device clock's stopped
// advance wait for the pieces' work in flight after each timer. Main thread, once at start.
void set_settle_answers(std::vector<SettlePart> parts);
const std::vector<SettlePart> &settle_answers();

// How near a running clock's timer must be to hold settling up.
inline constexpr double kSettleDueWithin = 0.050;

// One look at the device, each line "piece: what".
struct SettleLook {
    bool settled = false;
    bool stopped = false;             // the clock
    std::vector<std::string> busy;    // work in flight
    std::vector<std::string> due;     // timers due, with how far off
    std::vector<std::string> waiting; // what waits for a person
    std::optional<ClockTimer> next;   // the earliest timer not due
    nlohmann::json json() const;
};

// Asks every part, then takes each timer of `clock` that no part answered for under its owner
// (or "clock" when it has none), so no timer goes unseen. Main thread.
SettleLook look_settled(DeviceClock &clock, const std::vector<SettlePart> &parts);

// Only the work in flight ("piece: what"), for a stopped clock's steps.
std::vector<std::string> busy_work(const std::vector<SettlePart> &parts);

// The timers of the device clock that `owner` armed, into its report: what a piece with timers
// answers for them.
void report_timers(const std::string &owner, SettleReport &report);

// The clock's own answer: the timers armed with no owner.
void clock_settled(SettleReport &report);

// `settle`: one look at the device (trelctl settle asks again until it has settled).
control::Verb settle_verb();

} // namespace trel::platform

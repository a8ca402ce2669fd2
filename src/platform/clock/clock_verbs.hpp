// The device clock's device-control verbs.
#pragma once

#include "platform/control/verbs.hpp"

namespace trel::platform {

class DeviceClock;

// "clock" with its sub-verbs: (none) shows it, advance DURATION, set TIME, rate R, reset.
void add_clock_verbs(control::Verbs &verbs);

// One clock verb on `clock`, for trel's verb and for trelctl when no trel runs (then
// `running` is false and the clock may be set back). Throws control::ControlError.
nlohmann::json run_clock_verb(DeviceClock &clock, const std::vector<std::string> &args,
                              bool running);

} // namespace trel::platform

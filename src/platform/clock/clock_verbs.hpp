// The device clock's device-control verbs.
#pragma once

#include <filesystem>
#include <functional>

#include "platform/control/verbs.hpp"

namespace trel::platform {

class DeviceClock;

// "clock" with its sub-verbs: (none, or state) shows it, advance DURATION, set TIME, rate R,
// reset; over the clock `clock` gives. While a game runs (`running`) the clock never goes back.
control::Verb clock_verb(std::function<DeviceClock &()> clock, bool running);

// The running trel's clock verb, on the device clock.
void add_clock_verbs(control::Verbs &verbs);

// trelctl's when no trel runs: the same verb on the folder's clock file, which may go back.
void add_clock_folder_verbs(control::Verbs &verbs, const std::filesystem::path &device);

// One clock verb on `clock` (the clock verb's table, called directly). Throws
// control::ControlError.
nlohmann::json run_clock_verb(DeviceClock &clock, const std::vector<std::string> &args,
                              bool running);

} // namespace trel::platform

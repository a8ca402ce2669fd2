// The checks of the device profile's values, one per piece that reads keys (its PROFILE_CHECK
// registration), gathered so that trel at start and `trelctl profile` say the same lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/device/device.hpp"

namespace trel::platform {

// A piece's check: adds one text to `problems` when its keys hold values it cannot use
// ("store.renewal_every_s must be a number of seconds, at least 1"; several "; "-separated), or
// nothing. Reads the profile only: no file is made, nothing is logged.
using ProfileCheckFunction = void (*)(const DeviceProfile &profile,
                                      std::vector<std::string> &problems);

struct ProfileCheck {
    const char *piece;
    ProfileCheckFunction check;
};
// Made by the build from the registrations, in the order the pieces registered.
extern const ProfileCheck kProfileChecks[];
extern const std::size_t kProfileCheckCount;

// Every problem of the profile, one line each, "<file>: <what>": the keys no piece knows, then
// each piece's check; a control character of a key is written out (shown_text). The parse error
// is apart (DeviceProfile::error()).
std::vector<std::string> profile_problems(const DeviceProfile &profile);

} // namespace trel::platform

// What the device says of itself, as a service asks it.
#pragma once

#include <string>

namespace trel::platform {

// The system version the device runs ("17.5"), as the platform reports it.
std::string device_system_version();

// Whether `version` ("13.7", "14", "14.0.1") is at least major.minor.patch; a text that does
// not start with a number reads as 0.
bool system_version_at_least(const std::string &version, int major, int minor = 0, int patch = 0);

} // namespace trel::platform

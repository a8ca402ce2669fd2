// What the device says of itself: its locale identifier, hardware model and system version.
#pragma once

#include <optional>
#include <string>

namespace trel::platform {

class DeviceProfile;

// The current locale's identifier in the platform's form ("en_US"): the profile's "locale"
// when pinned, else ICU's default locale.
std::string current_locale_identifier(const DeviceProfile &profile);

// The hardware model: the profile's "model" when pinned, else uname's machine field;
// nothing when uname fails.
std::optional<std::string> device_model(const DeviceProfile &profile);

// The system version the device runs ("17.5"), from the profile's "system_version"; a value
// that is not a dotted version text is logged and read as the default.
std::string system_version(const DeviceProfile &profile);

// Whether `version` ("13.7", "14", "14.0.1") is at least major.minor.patch; a text that does
// not start with a number reads as 0.
bool system_version_at_least(const std::string &version, int major, int minor = 0, int patch = 0);

} // namespace trel::platform

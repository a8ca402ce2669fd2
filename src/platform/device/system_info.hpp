// What the device says of itself: its locale identifier, hardware model, system version and
// display's refresh rate.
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

// How often the display refreshes, a second, from the profile's "display.refresh_hz" (60;
// 120 for a ProMotion display). 0 is no display to wait for: frames come unpaced. A value
// that is not a number from 0 to 1000 is logged and read as 60.
double display_refresh_hz(const DeviceProfile &profile);

// Whether `version` ("13.7", "14", "14.0.1") is at least major.minor.patch; a text that does
// not start with a number reads as 0.
bool system_version_at_least(const std::string &version, int major, int minor = 0, int patch = 0);

} // namespace trel::platform

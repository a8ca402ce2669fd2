// What the device says of itself: its locale identifier and hardware model.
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

} // namespace trel::platform

// The cloud store's device-control verb, `cloudstore`: what the device's cloud holds, a slot's
// text, and a slot written as another device of the account. (`trelctl cloud` is the older
// command that edits an account with no device at all.)
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/control/verbs.hpp"

namespace trel::platform {

class DeviceProfile;

inline constexpr const char *kCloudstoreUsage =
    "cloudstore state | show SLOT | write DEVICE SLOT TEXT";

// One `cloudstore` request on the device of `profile`; a refusal throws control::ControlError.
// trel runs it for a running game, trelctl on the folder when no trel runs.
nlohmann::json run_cloudstore_verb(const DeviceProfile &profile,
                                   const std::vector<std::string> &args);

void add_cloud_verbs(control::Verbs &verbs);

} // namespace trel::platform

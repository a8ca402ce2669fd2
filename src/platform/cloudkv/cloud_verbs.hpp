// The cloud store's device-control verb, `cloudstore`: what the device's cloud holds, a slot's
// text, and a slot written as another device of the account. (`trelctl cloud` is the older
// command that edits an account with no device at all.)
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/control/verbs.hpp"

namespace trel::platform {

class DeviceProfile;

// `cloudstore state | show SLOT | write DEVICE SLOT TEXT` on the device of the profile that
// `profile` gives.
control::Verb cloudstore_verb(std::function<const DeviceProfile &()> profile);

// One `cloudstore` request on the device of `profile`; a refusal throws control::ControlError.
nlohmann::json run_cloudstore_verb(const DeviceProfile &profile,
                                   const std::vector<std::string> &args);

// The running trel's, on its device.
void add_cloud_verbs(control::Verbs &verbs);

// trelctl's when no trel runs: the same verb on the device folder itself.
void add_cloud_folder_verbs(control::Verbs &verbs, const std::filesystem::path &device);

} // namespace trel::platform

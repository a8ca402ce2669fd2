// The store's device-control verbs.
#pragma once

#include <filesystem>

#include "platform/control/verbs.hpp"

namespace trel::platform {

// "store" with its sub-verbs: state, transactions, approve ID, decline ID, promote PRODUCT,
// renew PRODUCT, expire PRODUCT, cancel PRODUCT, clear.
void add_store_verbs(control::Verbs &verbs);

// trelctl's when no trel runs: `store state` read from the device folder (below).
void add_store_folder_verbs(control::Verbs &verbs, const std::filesystem::path &device);

class DeviceProfile;

// What `store state` answers, read from the device folder with no store open (no trel runs):
// the catalogue of the profile's configuration file (a relative one from `bundle`), the
// transactions, subscriptions, identifiers waiting and review prompts the folder holds, at the
// device clock's `now`. Changes no file.
nlohmann::json store_folder_state(const DeviceProfile &profile, const std::filesystem::path &bundle,
                                  double now);

} // namespace trel::platform

// The store's device-control verbs.
#pragma once

#include <filesystem>

#include "platform/control/verbs.hpp"

namespace trel::platform {

// "store" with its sub-verbs: state, transactions, approve ID|PRODUCT, decline ID|PRODUCT,
// promote PRODUCT, renew PRODUCT, expire PRODUCT, cancel PRODUCT, refund ID, delete ID,
// resolve ID|PRODUCT, set NAME VALUE, error API CODE|off, clear.
void add_store_verbs(control::Verbs &verbs);

// trelctl's when no trel runs: `store state` read from the device folder (store_state.hpp).
void add_store_folder_verbs(control::Verbs &verbs, const std::filesystem::path &device);

} // namespace trel::platform

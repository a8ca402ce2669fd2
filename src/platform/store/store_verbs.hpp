// The store's device-control verbs.
#pragma once

#include <filesystem>

#include "platform/control/verbs.hpp"

namespace trel::platform {

struct SettleReport;

// "store" with its sub-verbs: state, transactions, approve ID|PRODUCT, decline ID|PRODUCT,
// promote PRODUCT, renew PRODUCT, expire PRODUCT, cancel PRODUCT, refund ID, delete ID,
// resolve ID|PRODUCT, set NAME VALUE, error API CODE|off, clear.
void add_store_verbs(control::Verbs &verbs);

// trelctl's when no trel runs: `store state` read from the device folder (store_state.hpp).
void add_store_folder_verbs(control::Verbs &verbs, const std::filesystem::path &device);

// Settled: no renewal or other store timer due on the device clock.
void store_settled(SettleReport &report);

} // namespace trel::platform

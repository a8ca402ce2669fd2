// The store's device-control verbs.
#pragma once

#include "platform/control/verbs.hpp"
#include "platform/store/store_state.hpp" // store_folder_state: the answer with no trel running

namespace trel::platform {

// "store" with its sub-verbs: transactions, approve ID, decline ID, promote PRODUCT,
// renew PRODUCT, expire PRODUCT, cancel PRODUCT, clear.
void add_store_verbs(control::Verbs &verbs);

} // namespace trel::platform

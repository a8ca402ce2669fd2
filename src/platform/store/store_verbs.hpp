// The store's device-control verbs.
#pragma once

#include "platform/control/verbs.hpp"

namespace trel::platform {

// "store" with its sub-verbs: transactions, approve ID, decline ID, promote PRODUCT,
// renew PRODUCT, expire PRODUCT, cancel PRODUCT, clear.
void add_store_verbs(control::Verbs &verbs);

} // namespace trel::platform

// The ad SDK's device-control verbs.
#pragma once

#include "platform/control/verbs.hpp"

namespace trel::platform {

// "ads status" and "ads reset-tracking".
void add_ads_verbs(control::Verbs &verbs);

} // namespace trel::platform

// The ad SDK's device-control verbs.
#pragma once

#include "platform/control/verbs.hpp"

namespace trel::platform {

struct SettleReport;

// "ads status" and "ads reset-tracking".
void add_ads_verbs(control::Verbs &verbs);

// Settled: no load or start of the SDK due on the device clock.
void ads_settled(SettleReport &report);

} // namespace trel::platform

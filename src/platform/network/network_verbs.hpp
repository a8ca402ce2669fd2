// The device network's device-control verbs.
#pragma once

#include "platform/control/verbs.hpp"

namespace trel::platform {

// "network" with its sub-verbs: (none) shows it, offline, online.
void add_network_verbs(control::Verbs &verbs);

} // namespace trel::platform

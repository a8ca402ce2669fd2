// Device control's own verb: `watch`, which the server answers on a connection of its own.
#pragma once

#include "platform/control/verbs.hpp"

namespace trel::platform::control {

// Lists `watch` (for help); a request for it on an ordinary connection gets an error.
void add_control_verbs(Verbs &verbs);

} // namespace trel::platform::control

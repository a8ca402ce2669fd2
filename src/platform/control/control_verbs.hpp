// Device control's own verbs: `watch`, which the server answers on a connection of its own, and
// `seq`, the number of the last event of the run's journal.
#pragma once

#include "platform/control/verbs.hpp"

namespace trel::platform::control {

// Lists `watch` (for help; a request for it on an ordinary connection gets an error) and adds
// `seq`.
void add_control_verbs(Verbs &verbs);

} // namespace trel::platform::control

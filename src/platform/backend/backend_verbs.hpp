// The backend's device-control verbs.
#pragma once

#include "platform/control/verbs.hpp"

namespace trel::platform {

// "push [--tap] PAYLOAD": the payload's text, as trelctl read it from the file; "backend ...":
// the clients' state and the dynamic-link resolver.
void add_backend_verbs(control::Verbs &verbs);

} // namespace trel::platform

// The application's device-control verbs: the system screens shown and their buttons, a
// universal link opened, and a screen to try answers on.
#pragma once

#include "platform/control/verbs.hpp"

namespace trel::platform {

// "screens", "tap KIND BUTTON", "openurl URL" and "test-screen [BUTTON...]".
void add_application_verbs(control::Verbs &verbs);

} // namespace trel::platform

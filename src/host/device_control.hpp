// Device control for this process: the socket server of the device folder, with the verbs
// of the host and of the system screens.
#pragma once

#include <optional>
#include <string>

#include "platform/application/application.hpp"
#include "platform/control/control.hpp"

namespace trel::host {

// Adds the base verbs (screens, tap, openurl) and serves the device folder until the process
// exits. Once per process; a second trel on the same folder logs that the device is in use
// and runs without device control.
void start_device_control();

// Adds the verbs of every piece that declared some (trel_control_verbs in its CMakeLists).
void add_piece_verbs(platform::control::Verbs &verbs);

// A universal link as the system hands it to the application delegate; nothing when the text
// is not an absolute URL.
std::optional<platform::UserActivity> universal_link_activity(const std::string &url);

} // namespace trel::host

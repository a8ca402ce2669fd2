// The backend's device-control verbs.
#pragma once

#include <filesystem>

#include "platform/control/verbs.hpp"

namespace trel::platform {

// "push [--tap] PAYLOAD": the payload's text, as trelctl read it from the file; "backend ...":
// the clients' state and the dynamic-link resolver.
void add_backend_verbs(control::Verbs &verbs);

// With no trel running: "backend crash", the reports in the device folder.
void add_backend_folder_verbs(control::Verbs &verbs, const std::filesystem::path &device);

} // namespace trel::platform

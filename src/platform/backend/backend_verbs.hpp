// The backend's device-control verbs.
#pragma once

#include <filesystem>

#include "platform/control/verbs.hpp"

namespace trel::platform {

struct SettleReport;

// "push [--tap] PAYLOAD": the payload's text, as trelctl read it from the file; "backend ...":
// the clients' state and the dynamic-link resolver.
void add_backend_verbs(control::Verbs &verbs);

// With no trel running: "backend crash", the reports in the device folder.
void add_backend_folder_verbs(control::Verbs &verbs, const std::filesystem::path &device);

// Settled: no fetch of the push token due on the device clock (one waiting for the network is
// named); remote configuration and analytics work on the background queue, the core's.
void backend_settled(SettleReport &report);

} // namespace trel::platform

// What trelctl answers from the device folder itself when no trel runs (each piece's
// FOLDER_VERBS: `store state`, `cloudstore ...`, `clock ...`), and the verbs it describes
// without a trel (the BASE pieces'). The inspector answers its page the same way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/control/verbs.hpp"

namespace trelctl {

// The pieces' verbs over the device folder `device` (made from their registrations).
void add_folder_verbs(trel::platform::control::Verbs &verbs, const std::filesystem::path &device);

// The verbs every trel serves, for help without one (made from the registrations).
void add_base_verbs(trel::platform::control::Verbs &verbs);

// The verb's result read from `device`, or nothing when the verb needs a running trel. A
// refusal throws trel::platform::control::ControlError.
std::optional<nlohmann::json> answer_from_folder(const std::filesystem::path &device,
                                                 const std::string &verb,
                                                 const std::vector<std::string> &args);

} // namespace trelctl

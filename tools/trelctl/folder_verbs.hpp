// What trelctl answers from the device folder itself when no trel runs: the reads of the
// service panels (`store state`, `cloudstore state|show`) and `cloudstore write`, which works
// on the cloud account with or without a game. The inspector answers its page the same way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelctl {

// The verb's result read from `device`, or nothing when the verb needs a running trel. A
// refusal throws trel::platform::control::ControlError.
std::optional<nlohmann::json> answer_from_folder(const std::filesystem::path &device,
                                                 const std::string &verb,
                                                 const std::vector<std::string> &args);

} // namespace trelctl

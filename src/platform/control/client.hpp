// Device control's calling end, in trelctl and the tests: one request to the trel serving a
// device folder (socket.hpp), one reply.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/control/socket.hpp"

namespace trel::platform::control {

// Sends one request, returns the reply. Nothing, with the reason, when no trel serves the
// folder or the exchange fails.
std::optional<nlohmann::json>
call(const std::filesystem::path &folder, const nlohmann::json &request, std::string *why,
     std::chrono::milliseconds timeout = kAnswerTimeout + kReadTimeout);

// Sends raw bytes as a request and returns whatever comes back, for tests of bad input.
std::optional<std::string> call_raw(const std::filesystem::path &folder, const std::string &bytes,
                                    std::string *why, bool close_writing = true);

} // namespace trel::platform::control

// The application's default backend configuration: the property list that the backend's
// console hands out (GoogleService-Info.plist), in the bundle's resource folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/backend/backend.hpp"

namespace trel::platform {

inline constexpr const char *kBackendOptionsFile = "GoogleService-Info.plist";

// The options of `file`; nothing, with the reason in `why`, when the file is missing, is not
// a property list holding a dictionary, or lacks GOOGLE_APP_ID, PROJECT_ID or API_KEY as texts.
std::optional<BackendOptions> read_backend_options(const std::filesystem::path &file,
                                                   std::string &why);

} // namespace trel::platform

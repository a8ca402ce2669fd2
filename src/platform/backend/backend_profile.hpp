// The backend's keys of the device profile (remote_config, push, dynamic_links): the settings
// the sandbox backend is made with, and the piece's check of those keys. Apart from the backend
// itself, so that what reads or checks a profile needs none of its clients.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/backend/remote_config.hpp"

namespace trel::platform {

class DeviceProfile;

// The profile's settings for the backend, with what was wrong in it logged.
struct BackendSettings {
    std::filesystem::path stateFolder;  // <device>/backend
    std::filesystem::path optionsFile;  // the bundle's GoogleService-Info.plist
    std::filesystem::path templateFile; // remote_config.template
    FetchMode fetchMode = FetchMode::normal;
    std::string appVersion = "1.0";
    std::string locale;
    std::map<std::string, std::string> shortLinks;
    std::optional<std::string> deviceToken; // push.device_token
    bool crashHandlers = true; // the reporter takes over uncaught exceptions and fatal signals
};

BackendSettings backend_settings_from_profile();
// The same from `profile`, its wrong values said in `problem`.
BackendSettings backend_settings(const DeviceProfile &profile, std::string *problem);
// That reading's check, the piece's PROFILE_CHECK: the same lines, from the keys alone (no path
// resolved, no locale looked up).
void check_backend_profile(const DeviceProfile &profile, std::vector<std::string> &problems);

} // namespace trel::platform

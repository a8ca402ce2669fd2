// The application's name as the system's own prompts say it (`Allow "SkyHop" to track ...`,
// `"SkyHop" Would Like to Send You Notifications`): the bundle's Info.plist names it
// (CFBundleDisplayName, else CFBundleName); without one, the game's identity (the save folder's
// name its conf.lua or love.filesystem.setIdentity gives), which the host hands over.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace trel::platform {

// The name from an Info.plist (XML or binary): CFBundleDisplayName, else CFBundleName, each
// only when it is a text that is not empty; nothing for a file that is missing, is no
// dictionary or names neither.
std::optional<std::string> bundle_display_name(const std::filesystem::path &infoPlist);

// The host: the identity the game's framework has set (each time it sets one). Any thread.
void set_application_identity(std::string identity);

// The name prompts use now: the bundle's Info.plist in the bundle's resource folder (read
// once), else the latest identity, else "this app". Any thread.
std::string application_display_name();

} // namespace trel::platform

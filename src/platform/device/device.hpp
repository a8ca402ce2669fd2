// The sandbox device: a folder (TREL_DEVICE) that holds what a real device keeps across
// runs, and its profile device.json, where a developer or a test pins what the device answers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trel::platform {

class DeviceProfile {
  public:
    // Reads <folder>/device.json; a missing file is an empty profile. A file that does not
    // parse as a JSON object is read as empty, and error() says why; keys the pieces do not
    // know are read as they are, and warnings() names each. Nothing is logged here.
    explicit DeviceProfile(std::filesystem::path folder);

    const std::filesystem::path &folder() const { return folder_; }
    const nlohmann::json &json() const { return json_; }

    // "<file>: line L, column C: what" for a syntax error, "<file>: not a JSON object"; or "".
    const std::string &error() const { return error_; }
    // One line per key the profile has and no piece knows, with its place and the nearest
    // known key.
    const std::vector<std::string> &warnings() const { return warnings_; }

    // The text under a top-level key, when there is one.
    std::optional<std::string> text(const std::string &key) const;
    // A nested object ("store", "cloud", ...), or an empty object; a reference into the
    // profile, not a copy of it.
    const nlohmann::json &section(const std::string &key) const;

  private:
    std::filesystem::path folder_;
    nlohmann::json json_ = nlohmann::json::object();
    std::string error_;
    std::vector<std::string> warnings_;
};

// The keys a profile of `profile` has that no piece knows, one line each (see warnings()).
std::vector<std::string> unknown_profile_keys(const nlohmann::json &profile);

// A platform piece's keys of the profile, at their defaults: a JSON object text. Each piece
// keeps its own in a profile.json of its folder; the build gathers them.
struct ProfileDefaults {
    const char *source; // the file it came from, for messages
    const char *json;
};
extern const ProfileDefaults kProfileDefaults[];
extern const std::size_t kProfileDefaultsCount;

// The profile a new device folder gets: every piece's keys, in the order the pieces were added.
std::string default_profile_text();

// A folder of this user's trel data: $XDG_DATA_HOME/trel/<name>, else
// ~/.local/share/trel/<name>. Not created here.
std::filesystem::path user_data_folder(const std::string &name);

// Where the device folder is, without making it: $TREL_DEVICE, else the user's data folder.
std::filesystem::path default_device_folder();

// The device folder: $TREL_DEVICE, else $XDG_DATA_HOME/trel/device, else
// ~/.local/share/trel/device. Created on first use, with a default device.json.
std::filesystem::path device_folder();

// The application bundle's resource folder: $TREL_BUNDLE, else bundle/ beside the executable.
std::filesystem::path bundle_resource_folder();

// The profile of the device folder, read once per process; its error is logged then, once
// (its warnings are said by trel at start: profile_problems()).
const DeviceProfile &device_profile();

// ---- What the profile pins of the device itself (the device queries, system_info.cpp) ----

// The current locale's identifier in the platform's form ("en_US"): the profile's "locale"
// when pinned, else ICU's default locale.
std::string current_locale_identifier(const DeviceProfile &profile);

// The hardware model: the profile's "model" when pinned, else uname's machine field;
// nothing when uname fails.
std::optional<std::string> device_model(const DeviceProfile &profile);

// The system version the device runs ("17.5"), from the profile's "system_version"; a value
// that is not a dotted version text is read as the default, and said in `problem`.
std::string system_version(const DeviceProfile &profile, std::string *problem = nullptr);

// How often the display refreshes, a second, from the profile's "display.refresh_hz" (60;
// 120 for a ProMotion display). 0 is no display to wait for: frames come unpaced. A value
// that is not a number from 0 to 1000 is read as 60, and said in `problem`.
double display_refresh_hz(const DeviceProfile &profile, std::string *problem = nullptr);

// The device piece's check of its keys (locale, model, system_version, display): its
// PROFILE_CHECK.
void check_device_profile(const DeviceProfile &profile, std::vector<std::string> &problems);

} // namespace trel::platform

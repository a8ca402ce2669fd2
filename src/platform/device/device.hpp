// The sandbox device: a folder (TREL_DEVICE) that holds what a real device keeps across
// runs, and its profile device.json, where a developer or a test pins what the device answers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace trel::platform {

class DeviceProfile {
  public:
    // Reads <folder>/device.json; a missing file is an empty profile. A file that does not
    // parse as a JSON object is reported once in the log and read as empty.
    explicit DeviceProfile(std::filesystem::path folder);

    const std::filesystem::path &folder() const { return folder_; }
    const nlohmann::json &json() const { return json_; }

    // The text under a top-level key, when there is one.
    std::optional<std::string> text(const std::string &key) const;
    // A nested object ("store", "cloud", ...), or an empty object.
    nlohmann::json section(const std::string &key) const;

  private:
    std::filesystem::path folder_;
    nlohmann::json json_ = nlohmann::json::object();
};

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

// The profile of the device folder, read once per process.
const DeviceProfile &device_profile();

} // namespace trel::platform

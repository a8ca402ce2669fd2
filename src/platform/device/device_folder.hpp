// What a device folder holds, described for a person: the `device` verb of a running trel and
// `trelctl inspect` with no trel running read it with the same function (describe_device).
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

namespace trel::platform {

// A device folder's listing stops here: a long-lived device can hold many files.
inline constexpr std::size_t kMaxFolderFilesListed = 2000;

// A property list as JSON: dictionaries as objects, arrays, texts, numbers, booleans; a date
// as its ISO 8601 text, data as {"data_bytes": N}.
nlohmann::json plist_to_json(plist_t node);

// The profile in force: every piece's defaults with the profile's own values over them.
nlohmann::json profile_with_defaults(const nlohmann::json &profile);

class DeviceProfile;

// The profile in force, key by key, for a person: {"file", "keys": {DOTTED_KEY: {"value",
// "from"}}, "warnings": [...], and "error" when the file does not parse}. "from" is
// "device.json" or "default"; a key no piece knows is listed too, and says so. Objects whose
// default is empty (screens, short links) are one value each.
nlohmann::ordered_json describe_profile(const DeviceProfile &profile);

// {"folder", "pieces" (its folders), "files" (relative paths of its files and sockets, sorted;
// past the limit "files_cut_at" says where the listing stopped), "user_defaults" (the saved
// user defaults as JSON, {} when there are none)}; "missing": true when the folder is not there.
nlohmann::json describe_device_folder(const std::filesystem::path &folder);

// The device as the `device` verb shows it, read from its folder: what describe_device_folder
// gives, with "profile" (the profile in force, defaults filled in), "profile_error" when
// device.json does not parse, "locale", "model" and "system_version" as the device answers
// them. The running trel adds what only it knows (its clock and network); `trelctl inspect`
// gives it as it is when no trel runs.
nlohmann::json describe_device(const DeviceProfile &profile);

} // namespace trel::platform

// Device control's `device` verb: what the device is and what its folder holds.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/control/verbs.hpp"
#include "platform/plist/plist_xml.hpp"

namespace trel::host {

// A property list as JSON: dictionaries as objects, arrays, texts, numbers, booleans; a date
// as its ISO 8601 text, data as {"data_bytes": N}.
nlohmann::json plist_to_json(plist_t node);

// The profile in force: every piece's defaults with the device's device.json over them.
nlohmann::json profile_with_defaults(const nlohmann::json &profile);

// device: the folder, the profile with the defaults filled in, locale, model, system version,
// the pieces' folders and files (relative paths), and the saved user defaults.
void add_device_verb(platform::control::Verbs &verbs);

} // namespace trel::host

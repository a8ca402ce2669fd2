// Device control's `device` verb: what the device is and what its folder holds, and the
// folder's snapshots, restore and reset.
#pragma once

#include <filesystem>

#include "platform/control/verbs.hpp"

namespace trel::host {

// device: the folder, the profile with the defaults filled in, locale, model, system version,
// the pieces' folders and files (relative paths), and the saved user defaults. device snapshot
// DIR: a snapshot taken on the main queue, between frames. device restore and reset are
// refused while this trel runs.
void add_device_verb(platform::control::Verbs &verbs);

// The same sub-verbs on the device folder itself, for trelctl when no trel runs: snapshot,
// restore and reset.
void add_device_folder_verbs(platform::control::Verbs &verbs, const std::filesystem::path &device);

} // namespace trel::host

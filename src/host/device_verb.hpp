// Device control's `device` verb: what the device is and what its folder holds.
#pragma once

#include "platform/control/verbs.hpp"

namespace trel::host {

// device: the folder, the profile with the defaults filled in, locale, model, system version,
// the pieces' folders and files (relative paths), and the saved user defaults.
void add_device_verb(platform::control::Verbs &verbs);

} // namespace trel::host

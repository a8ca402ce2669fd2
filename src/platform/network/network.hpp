// The device's network connection, one switch for every piece that would use it: HTTPS
// transfers, the consent update, remote-configuration fetches, ad loads and the cloud store's
// exchange with its account. The profile's `network` ("online" or "offline") sets it at start;
// device control (`trelctl network offline|online`) flips it while the game runs.
#pragma once

#include <optional>
#include <string>

#include "platform/device/device.hpp"

namespace trel::platform {

// `network` of the profile: true online (the default), false offline. A value that is not
// "online" or "offline" is reported in `problem` and read as online.
bool profile_network_online(const DeviceProfile &profile, std::string *problem);

// Whether the device has a connection now. Safe from any thread.
bool device_network_online();
// Switches the device's connection; returns false when it was already so.
bool set_device_network_online(bool online);

} // namespace trel::platform

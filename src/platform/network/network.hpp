// The device's network connection, one switch for every piece that would use it: HTTPS
// transfers (also those under way when it goes), the consent update, remote-configuration
// fetches, ad loads, the store's requests and payments, the game centre, push registration,
// short dynamic links and the cloud store's exchange with its account. The profile's
// `network` ("online" or "offline") sets it at start; device control
// (`trelctl network offline|online`) flips it while the game runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/device.hpp"

namespace trel::platform {

// `network` of the profile: true online (the default), false offline. A value that is not
// "online" or "offline" is reported in `problem` and read as online.
bool profile_network_online(const DeviceProfile &profile, std::string *problem);
// That check as the piece's PROFILE_CHECK.
void check_network_profile(const DeviceProfile &profile, std::vector<std::string> &problems);

// Whether the device has a connection now. Safe from any thread.
bool device_network_online();
// Switches the device's connection; returns false when it was already so.
bool set_device_network_online(bool online);

// Calls `observer` with the new state each time the connection changes, on the thread that
// switched it, until the observer is removed. Observers run under the switch's lock: one
// must be quick and must not switch the network itself. Returns the observer's key.
int add_device_network_observer(std::function<void(bool online)> observer);
// After it returns, the observer is not running and is never called again.
void remove_device_network_observer(int key);

} // namespace trel::platform

#include "host/device_verb.hpp"

#include "platform/clock/device_clock.hpp"
#include "platform/device/device.hpp"
#include "platform/device/device_folder.hpp"
#include "platform/network/network.hpp"

namespace trel::host {

void add_device_verb(platform::control::Verbs &verbs) {
    verbs.add({"device",
               "the device: its folder, the profile in force (defaults filled in), locale, "
               "model, system version, clock, network, the pieces' folders, its files and the "
               "saved user defaults",
               {{"", {}, "", [](const platform::control::Args &) {
                     (void)platform::device_folder(); // made on first use, as trel's pieces do
                     nlohmann::json out = platform::describe_device(platform::device_profile());
                     out["clock"] = platform::device_clock().describe();
                     out["network"] = platform::device_network_online() ? "online" : "offline";
                     return out;
                 }}}});
}

} // namespace trel::host

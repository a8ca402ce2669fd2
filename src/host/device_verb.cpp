/*
 * Registers the verb `device`, whose handler puts together one JSON object each time it is asked,
 * from the device folder's description and the current profile, clock and network state.
 */
#include "host/device_verb.hpp"

#include "platform/clock/device_clock.hpp"
#include "platform/device/device.hpp"
#include "platform/device/device_folder.hpp"
#include "platform/device/system_info.hpp"
#include "platform/network/network.hpp"

namespace trel::host {

void add_device_verb(platform::control::Verbs &verbs) {
    verbs.add({"device", "",
               "the device: its folder, the profile in force (defaults filled in), locale, "
               "model, system version, clock, network, the pieces' folders, its files and the "
               "saved user defaults",
               [](const std::vector<std::string> &args) {
                   platform::control::expect_args(args, 0, 0, "device");
                   const platform::DeviceProfile &profile = platform::device_profile();
                   // The folder's description is the base object and the fields below are set on
                   // it, so this has to come first; a field of the same name in it would be
                   // replaced.
                   nlohmann::json out = platform::describe_device_folder(platform::device_folder());
                   out["profile"] = platform::profile_with_defaults(profile.json());
                   out["locale"] = platform::current_locale_identifier(profile);
                   // Without a model the field is still present, as an empty string.
                   out["model"] = platform::device_model(profile).value_or("");
                   out["system_version"] = platform::system_version(profile);
                   out["clock"] = platform::device_clock().describe();
                   out["network"] = platform::device_network_online() ? "online" : "offline";
                   return out;
               }});
}

} // namespace trel::host

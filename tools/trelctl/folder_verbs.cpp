/*
 * Answers a verb from the device folder alone where it can: cloudstore with whatever arguments it
 * has, and the exact call `store state`. Anything else gives an empty result, which tells the
 * caller that only a running trel can answer.
 */
#include "tools/trelctl/folder_verbs.hpp"

#include "platform/clock/device_clock.hpp"
#include "platform/cloudkv/cloud_verbs.hpp"
#include "platform/device/device.hpp"
#include "platform/store/store_verbs.hpp"

namespace trelctl {

std::optional<nlohmann::json> answer_from_folder(const std::filesystem::path &device,
                                                 const std::string &verb,
                                                 const std::vector<std::string> &args) {
    if (verb == "cloudstore")
        return trel::platform::run_cloudstore_verb(trel::platform::DeviceProfile(device), args);
    // The whole argument list is compared, so `store` with no argument, or `store state` with an
    // extra one, ends in nullopt.
    if (verb == "store" && args == std::vector<std::string>{"state"}) {
        trel::platform::DeviceClock clock(device / "clock.json", nullptr);
        return trel::platform::store_folder_state(trel::platform::DeviceProfile(device),
                                                  trel::platform::bundle_resource_folder(),
                                                  clock.now());
    }
    return std::nullopt;
}

} // namespace trelctl

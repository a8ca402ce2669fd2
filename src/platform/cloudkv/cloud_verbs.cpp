// Device control of the device's cloud.
#include "platform/cloudkv/cloud_verbs.hpp"

#include <memory>
#include <optional>

#include "platform/cloudkv/cloud_inspect.hpp"
#include "platform/device/device.hpp"
#include "platform/events/events.hpp"

namespace trel::platform {

using control::Args;
using control::ControlError;
using nlohmann::json;

namespace {

// A refusal of the cloud's readers and writer as device control answers it.
template <typename F> json answered(F &&run) {
    // Only CloudInspectError is translated, with its text kept; any other exception passes through
    // as it is.
    try {
        return run();
    } catch (const CloudInspectError &e) {
        throw ControlError(e.what());
    }
}

} // namespace

// `profile` is asked again at each request, not when the verb is built, so a verb can be
// registered before its profile exists. Each handler keeps its own copy of the function.
control::Verb cloudstore_verb(std::function<const DeviceProfile &()> profile) {
    return {"cloudstore",
            "the device's cloud: its slots, the account's other devices and the quota; a slot's "
            "text; a slot written as another device (the game sees an external change)",
            {{"state",
              {},
              "the account, this device, its slots, the other devices and the quota",
              [profile](const Args &) {
                  return answered([&] { return describe_device_cloud(profile()); });
              }},
             {"show",
              {"SLOT"},
              "a slot's text (a legacy save as its XML property list)",
              [profile](const Args &a) {
                  return answered([&] { return show_cloud_slot(profile(), a[0]); });
              }},
             {"write",
              {"DEVICE", "SLOT", "TEXT"},
              "stores TEXT under SLOT in the account as the device named DEVICE",
              [profile](const Args &a) {
                  // The write comes first: a refusal throws out of this statement, so no event is
                  // published for a write that did not happen.
                  json written =
                      answered([&] { return write_cloud_slot_as(profile(), a[0], a[1], a[2]); });
                  events::publish("cloud", "cloud", [&] {
                      // The event carries the size of the text in bytes, not the text itself.
                      return json{{"event", "written-as"},
                                  {"device", a[0]},
                                  {"slot", a[1]},
                                  {"bytes", a[2].size()}};
                  });
                  return written;
              }}}};
}

json run_cloudstore_verb(const DeviceProfile &profile, const std::vector<std::string> &args) {
    // Without the explicit return type the lambda would deduce a value instead of a reference.
    // Capturing by reference is enough here, because the verb is built, called and dropped within
    // this one expression.
    return cloudstore_verb([&profile]() -> const DeviceProfile & { return profile; }).call(args);
}

void add_cloud_verbs(control::Verbs &verbs) {
    verbs.add(cloudstore_verb(device_profile));
}

void add_cloud_folder_verbs(control::Verbs &verbs, const std::filesystem::path &device) {
    // std::function copies its target, so the optional is shared to give all copies of the lambda
    // one profile. It is filled by the first request and reused by later ones; adding the verb
    // builds no profile.
    auto profile = std::make_shared<std::optional<DeviceProfile>>();
    verbs.add(cloudstore_verb([profile, device]() -> const DeviceProfile & {
        if (!*profile)
            profile->emplace(device);
        return **profile;
    }));
}

} // namespace trel::platform

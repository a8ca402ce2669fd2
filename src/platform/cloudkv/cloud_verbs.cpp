// Device control of the device's cloud.
#include "platform/cloudkv/cloud_verbs.hpp"

#include "platform/cloudkv/cloud_inspect.hpp"
#include "platform/device/device.hpp"
#include "platform/events/events.hpp"

namespace trel::platform {

using control::ControlError;
using nlohmann::json;

// The first word and the word count together pick the form: "state" takes 1 word, "show" 2 and
// "write" 4. A known word with the wrong count, such as "show" alone, matches no branch and ends
// at the usage error below.
json run_cloudstore_verb(const DeviceProfile &profile, const std::vector<std::string> &args) {
    control::expect_args(args, 1, 4, kCloudstoreUsage);
    const std::string &sub = args[0];
    try {
        if (sub == "state" && args.size() == 1)
            return describe_device_cloud(profile);
        if (sub == "show" && args.size() == 2)
            return show_cloud_slot(profile, args[1]);
        if (sub == "write" && args.size() == 4) {
            // The order is device, slot, text, as in the usage line. The event goes out once the
            // write has returned, so a refused write publishes nothing; it carries the length of
            // the text and not the text.
            json written = write_cloud_slot_as(profile, args[1], args[2], args[3]);
            events::publish("cloud", "cloud", [&] {
                return json{{"event", "written-as"},
                            {"device", args[1]},
                            {"slot", args[2]},
                            {"bytes", args[3].size()}};
            });
            return written;
        }
    } catch (const CloudInspectError &e) {
        // Control callers expect ControlError, so a refusal from the cloud code is rethrown as one
        // with its message kept.
        throw ControlError(e.what());
    }
    throw ControlError(std::string("usage: ") + kCloudstoreUsage);
}

void add_cloud_verbs(control::Verbs &verbs) {
    verbs.add(control::Verb{
        "cloudstore", "state | show SLOT | write DEVICE SLOT TEXT",
        "the device's cloud: its slots, the account's other devices and the quota; a slot's "
        "text; a slot written as another device (the game sees an external change)",
        [](const std::vector<std::string> &args) -> json {
            return run_cloudstore_verb(device_profile(), args);
        }});
}

} // namespace trel::platform

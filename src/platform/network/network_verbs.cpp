// Device control of the device's network connection.
#include "platform/network/network_verbs.hpp"

#include "platform/network/network.hpp"

namespace trel::platform {

void add_network_verbs(control::Verbs &verbs) {
    // Static, so the captureless handler below can still use it after this function has returned.
    static const char *usage = "network | network offline | network online";
    verbs.add(control::Verb{"network", "[offline | online]",
                            "the device's network connection: shows it, cuts it, brings it back",
                            [](const std::vector<std::string> &args) -> nlohmann::json {
                                control::expect_args(args, 0, 1, usage);
                                if (!args.empty()) {
                                    // The match is exact: "Offline" throws here, before the switch
                                    // is touched.
                                    if (args[0] != "offline" && args[0] != "online")
                                        throw control::ControlError(std::string("usage: ") + usage);
                                    // Observers run on this thread before the call returns. Its
                                    // false for an unchanged state is ignored, so repeating a
                                    // command is no error.
                                    set_device_network_online(args[0] == "online");
                                }
                                // Read back from the switch, so all three forms answer alike.
                                return device_network_online() ? "online" : "offline";
                            }});
}

} // namespace trel::platform

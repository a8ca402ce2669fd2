// Device control of the device's network connection.
#include "platform/network/network_verbs.hpp"

#include "platform/network/network.hpp"

namespace trel::platform {

void add_network_verbs(control::Verbs &verbs) {
    using control::Args;
    // Reads the switch afresh for every reply, so each sub-verb reports the state in force rather
    // than the one it asked for.
    auto shown = []() -> nlohmann::json { return device_network_online() ? "online" : "offline"; };
    verbs.add({"network",
               "the device's network connection: shows it, cuts it, brings it back",
               {{"", {}, "online or offline", [shown](const Args &) { return shown(); }, {"state"}},
                {"offline",
                 {},
                 "cuts the connection",
                 [shown](const Args &) {
                     // Whether anything changed is ignored: cutting a connection already cut just
                     // answers "offline" again. On a real change the network's observers have run
                     // on this thread before the reply is made.
                     set_device_network_online(false);
                     return shown();
                 }},
                {"online", {}, "brings it back", [shown](const Args &) {
                     set_device_network_online(true);
                     return shown();
                 }}}});
}

} // namespace trel::platform

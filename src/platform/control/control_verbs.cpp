#include "platform/control/control_verbs.hpp"

namespace trel::platform::control {

void add_control_verbs(Verbs &verbs) {
    // The server serves it itself, keeping the connection open; listed here for help.
    verbs.add({"watch", "[KIND...]",
               "streams the device's events, one JSON object a line, until the client closes "
               "(trelctl watch)",
               [](const Args &) -> nlohmann::json {
                   throw ControlError("watch streams: ask for it on a connection of its own "
                                      "(trelctl watch)");
               }});
}

} // namespace trel::platform::control

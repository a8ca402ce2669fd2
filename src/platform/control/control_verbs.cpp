/*
 * Registers two verbs: one listed for its help text, whose handler only throws, and one that reads
 * the event hub's counter.
 */
#include "platform/control/control_verbs.hpp"

#include "platform/events/events.hpp"

namespace trel::platform::control {

void add_control_verbs(Verbs &verbs) {
    // The server serves it itself, keeping the connection open; listed here for help.
    verbs.add({"watch", "[KIND...]",
               "streams the device's events, one JSON object a line, until the client closes "
               "(trelctl watch [--from-start | --since SEQ])",
               [](const Args &) -> nlohmann::json {
                   // The server picks out watch requests before queueing work for the main thread,
                   // so they do not come here from it.
                   throw ControlError("watch streams: ask for it on a connection of its own "
                                      "(trelctl watch)");
               }});
    // The server accepts `since` up to this same counter, so the mark works at once.
    verbs.add(
        {"seq",
         "the number of the device's last event so far (a mark for trelctl wait --since)",
         {{"",
           {},
           "the number of the last event so far, 0 before the first",
           [](const Args &) -> nlohmann::json { return events::Hub::shared().published(); }}}});
}

} // namespace trel::platform::control

/*
 * Adds one verb to device control that answers with a JSON array, one object for each request the
 * shared registry holds at that moment.
 */
#include "services/qorequest/request_verbs.hpp"

#include "services/qorequest/QoRequestManager.hpp"

namespace trel {

void add_request_verbs(platform::control::Verbs &verbs) {
    verbs.add({"requests",
               "the live requests: id, type, family, status (1 pending, 0 done, or the error "
               "code) and age in milliseconds",
               {{"", {}, "", [](const platform::control::Args &) {
                     // Made as an array so that an empty registry answers [] and not null.
                     nlohmann::json live = nlohmann::json::array();
                     // The shared pointers keep a request readable even when it is deleted during
                     // the loop.
                     for (const auto &request : QoRequestManager::shared().requests())
                         live.push_back({{"id", request->mId()},
                                         {"type", request->mType()},
                                         {"family", request_family(request->mType())},
                                         {"status", request->status()},
                                         {"age_ms", request->ageMs()}});
                     return live;
                 }}}});
}

} // namespace trel

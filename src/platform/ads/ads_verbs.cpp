// Device control of the sandbox ad SDK and its tracking prompt.
#include "platform/ads/ads_verbs.hpp"

#include "platform/ads/sandbox_ads.hpp"
#include "platform/clock/settle.hpp"

namespace trel::platform {

// Registers one verb, "ads", with three subcommands. Their handlers capture nothing and fetch the
// sandbox objects each time they run, so registering does not touch those objects.
void add_ads_verbs(control::Verbs &verbs) {
    using control::Args;
    verbs.add(
        {"ads",
         "the ad SDK: what it has loaded and the tracking status; forget the tracking answer; "
         "what the next loads give",
         {{"state",
           {},
           "whether the SDK has started, the fill, the ads loaded and the tracking status",
           [](const Args &) {
               ads::SandboxTrackingManager &tracking = platform::sandbox_tracking_manager();
               int status = tracking.trackingAuthorizationStatus();
               nlohmann::json out = platform::sandbox_mobile_ads().status();
               // Joins the SDK's own status object, replacing a "tracking" member if it had one;
               // number and name come from one reading, so they agree.
               out["tracking"] = {{"status", status}, {"name", ads::tracking_status_name(status)}};
               return out;
           },
           {"status"}},
          {"reset-tracking",
           {},
           "forgets the tracking answer: the next request prompts again",
           [](const Args &) -> nlohmann::json {
               ads::SandboxTrackingManager &tracking = platform::sandbox_tracking_manager();
               std::string why;
               // A refused reset leaves here as a ControlError carrying the manager's reason, so
               // the reply below follows only a success.
               if (!tracking.reset(&why))
                   throw control::ControlError("cannot forget the tracking answer: " + why);
               // The status is read again after the reset, so the reply shows what the manager now
               // holds.
               return {
                   {"tracking", ads::tracking_status_name(tracking.trackingAuthorizationStatus())}};
           }},
          {"fill",
           {"fill|no_fill|error"},
           "what the next loads give",
           [](const Args &args) -> nlohmann::json {
               platform::sandbox_mobile_ads().setFill(args[0]);
               // Echoes the argument; nothing is read back from the SDK.
               return {{"fill", args[0]}};
           }}}});
}

void ads_settled(SettleReport &report) {
    report_timers("ads", report);
}

} // namespace trel::platform

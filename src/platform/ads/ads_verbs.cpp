// Device control of the sandbox ad SDK and its tracking prompt.
#include "platform/ads/ads_verbs.hpp"

#include "platform/ads/sandbox_ads.hpp"

namespace trel::platform {

void add_ads_verbs(control::Verbs &verbs) {
    verbs.add(control::Verb{
        "ads", "status | reset-tracking | fill fill|no_fill|error",
        "the ad SDK: what it has loaded and the tracking status; forget the tracking answer; "
        "what the next loads give",
        [](const std::vector<std::string> &args) -> nlohmann::json {
            // One or two words pass here because fill takes a value; the exact count is checked
            // again once the sub-verb is known.
            control::expect_args(args, 1, 2,
                                 "ads status | ads reset-tracking | ads fill fill|no_fill|error");
            if (args[0] == "fill") {
                control::expect_args(args, 2, 2, "ads fill fill|no_fill|error");
                // An unknown fill name throws in setFill, so the reply below only echoes a fill
                // that was accepted.
                platform::sandbox_mobile_ads().setFill(args[1]);
                return {{"fill", args[1]}};
            }
            // Past fill, no sub-verb takes a value, so "ads status now" is refused here for its
            // second word.
            control::expect_args(args, 1, 1, "ads status | ads reset-tracking");
            ads::SandboxTrackingManager &tracking = platform::sandbox_tracking_manager();
            if (args[0] == "status") {
                int status = tracking.trackingAuthorizationStatus();
                // The tracking status joins the SDK's own fields in one object, as a number and as
                // its name.
                nlohmann::json out = platform::sandbox_mobile_ads().status();
                out["tracking"] = {{"status", status}, {"name", ads::tracking_status_name(status)}};
                return out;
            }
            if (args[0] == "reset-tracking") {
                std::string why;
                if (!tracking.reset(&why))
                    throw control::ControlError("cannot forget the tracking answer: " + why);
                // The status is read again after the reset, so the reply shows what the manager
                // now reports.
                return {{"tracking",
                         ads::tracking_status_name(tracking.trackingAuthorizationStatus())}};
            }
            throw control::ControlError(
                "ads has no sub-verb \"" + args[0] +
                "\"; usage: ads status | ads reset-tracking | ads fill fill|no_fill|error");
        }});
}

} // namespace trel::platform

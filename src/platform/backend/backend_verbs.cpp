// The backend's device control:
//   trelctl push [--tap] PAYLOAD.json   a push notification delivered to the running game, as a
//                                       simulator takes one (trelctl reads the file and sends
//                                       its text; the checks are here)
//   trelctl backend state|analytics|crash|remote-config|push|links
//                                       what the clients hold, read without changing anything
//   trelctl backend resolve URL         how the dynamic-link resolver reads a URL
#include "platform/backend/backend_verbs.hpp"

#include "platform/backend/push.hpp"
#include "platform/backend/sandbox_backend.hpp"
#include "platform/notifications/sandbox_notifications.hpp"

namespace trel::platform {

namespace {

constexpr std::size_t kEventsShown = 200;
constexpr std::size_t kReportsShown = 20;

nlohmann::json analytics_state(SandboxBackend &b) {
    return {{"configured", b.configured()},
            {"events", b.analytics.recentEvents(kEventsShown)},
            {"dropped", b.analytics.droppedEvents()}};
}

nlohmann::json push_state(SandboxBackend &b) {
    std::optional<std::string> token = b.messaging.knownDeviceToken();
    SandboxNotificationCenter &centre = sandbox_notification_center();
    std::optional<bool> answer = centre.keptAnswer();
    return {{"device_token", token ? nlohmann::json(*token) : nlohmann::json(nullptr)},
            {"registration_token",
             token ? nlohmann::json(SandboxMessaging::registrationTokenFor(*token))
                   : nlohmann::json(nullptr)},
            {"authorization", !answer   ? "not asked"
                              : *answer ? "allowed"
                                        : "not allowed"},
            {"messaging", centre.hasDelegate()},
            {"configured", b.configured()}};
}

nlohmann::json links_state(SandboxBackend &b) {
    return {{"short_links", b.links.shortLinks()}};
}

// A text as an error message shows it: quoted and escaped as JSON (a line break stays on the
// one line), at most 120 bytes of it.
std::string quoted(const std::string &text) {
    std::size_t n = text.size() <= 120 ? text.size() : 120;
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return nlohmann::json(text.substr(0, n) + (n < text.size() ? "..." : ""))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

void add_backend_verbs(control::Verbs &verbs) {
    static constexpr const char *kUsage = "push [--tap] PAYLOAD.json";
    verbs.add(control::Verb{
        "push", "[--tap] PAYLOAD.json",
        "delivers a push notification (a JSON object with \"aps\", at most 4 KB): the game in "
        "the foreground is asked how to present it; --tap delivers the player's tap instead",
        [](const std::vector<std::string> &args) {
            control::expect_args(args, 1, 2, kUsage);
            bool tap = args.size() == 2;
            if (tap && args[0] != "--tap")
                throw control::ControlError(std::string("usage: ") + kUsage);
            nlohmann::json payload;
            std::string problem = push_payload_problem(args.back(), payload);
            if (!problem.empty())
                throw control::ControlError(problem);
            problem = sandbox_notification_center().deliver(payload, tap);
            if (!problem.empty())
                throw control::ControlError(problem);
            return nlohmann::json{{"delivered", tap ? "tap" : "foreground"}};
        }});

    static constexpr const char *kBackendUsage =
        "backend state|analytics|crash|remote-config|push|links, or backend resolve URL";
    verbs.add(control::Verb{
        "backend", "state|analytics|crash|remote-config|push|links | resolve URL",
        "the app-services backend: the analytics events (and those dropped), the crash "
        "reports, remote configuration (template, fetched and active values), the push token "
        "and authorisation, the short links; resolve: how a URL resolves as a dynamic link",
        [](const std::vector<std::string> &args) -> nlohmann::json {
            control::expect_args(args, 1, 2, kBackendUsage);
            const std::string &what = args[0];
            if (what == "resolve") {
                control::expect_args(args, 2, 2, "backend resolve URL");
                LinkResolution r = sandbox_backend().links.explain(args[1]);
                if (!r.url)
                    throw control::ControlError("backend resolve: " + quoted(args[1]) + " is " +
                                                r.why);
                nlohmann::json out = {
                    {"url", args[1]},
                    {"kind", r.kind.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.kind)},
                    {"target", r.target ? nlohmann::json(*r.target) : nlohmann::json(nullptr)}};
                if (!r.why.empty())
                    out["why"] = r.why;
                return out;
            }
            control::expect_args(args, 1, 1, kBackendUsage);
            SandboxBackend &b = sandbox_backend();
            if (what == "analytics")
                return analytics_state(b);
            if (what == "crash")
                return b.crash.describe(kReportsShown);
            if (what == "remote-config")
                return b.remoteConfig.describe();
            if (what == "push")
                return push_state(b);
            if (what == "links")
                return links_state(b);
            if (what == "state")
                return {{"configured", b.configured()},
                        {"analytics", analytics_state(b)},
                        {"crash", b.crash.describe(kReportsShown)},
                        {"remote_config", b.remoteConfig.describe()},
                        {"push", push_state(b)},
                        {"links", links_state(b)}};
            throw control::ControlError("backend: unknown sub-verb " + quoted(what) +
                                        "; use state, analytics, crash, remote-config, push, "
                                        "links or resolve URL");
        }});
}

} // namespace trel::platform

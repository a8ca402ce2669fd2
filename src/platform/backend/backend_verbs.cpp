// The backend's device control:
//   trelctl push [--tap] PAYLOAD.json   a push notification delivered to the running game, as a
//                                       simulator takes one (trelctl reads the file and sends
//                                       its text; the checks are here)
//   trelctl backend state|analytics|crash|remote-config|push|links
//                                       what the clients hold, read without changing anything
//   trelctl backend resolve URL         how the dynamic-link resolver reads a URL
// With no trel running, `backend crash` reads the device folder's reports (a crash ends trel).
#include "platform/backend/backend_verbs.hpp"

#include "platform/backend/crash_reporter.hpp"

#include "platform/backend/push.hpp"
#include "platform/backend/sandbox_backend.hpp"
#include "platform/clock/settle.hpp"
#include "platform/notifications/sandbox_notifications.hpp"

namespace trel::platform {

namespace {

// Caps the analytics events put in one answer; the number dropped is given beside them.
constexpr std::size_t kEventsShown = 200;
// Applied to unsent and sent reports separately, so one answer can hold up to 40 reports.
constexpr std::size_t kReportsShown = 20;
constexpr const char *kCrashHelp = "the crash reports, sent and unsent, and the collection flag";

nlohmann::json analytics_state(SandboxBackend &b) {
    return {{"configured", b.configured()},
            {"events", b.analytics.recentEvents(kEventsShown)},
            {"dropped", b.analytics.droppedEvents()}};
}

// The registration token is computed from the device token, so the two are null together until a
// device token is known. Nothing is asked of the player here: the authorisation is the answer
// already kept.
nlohmann::json push_state(SandboxBackend &b) {
    std::optional<std::string> token = b.messaging.knownDeviceToken();
    SandboxNotificationCenter &centre = sandbox_notification_center();
    // Three states: an empty optional reads as "not asked", and only a present answer is
    // dereferenced to tell "allowed" from "not allowed". The emptiness test has to stay first
    // below.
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

// Works in two stages, each telling failure by a non-empty text that becomes a ControlError: the
// payload's text is checked and parsed, then the parsed object is handed to the notification
// centre. `text` is the JSON itself, not a file name.
nlohmann::json deliver_push(const std::string &text, bool tap) {
    nlohmann::json payload;
    std::string problem = push_payload_problem(text, payload);
    if (!problem.empty())
        throw control::ControlError(problem);
    // The centre can refuse a payload that passed the first check, so its answer is tested as well
    // before anything is called delivered.
    problem = sandbox_notification_center().deliver(payload, tap);
    if (!problem.empty())
        throw control::ControlError(problem);
    return nlohmann::json{{"delivered", tap ? "tap" : "foreground"}};
}

// Separates a URL that could not be read, which is an error, from one that was read but leads to
// no target, which is an ordinary answer with a null "target".
nlohmann::json resolve(const std::string &url) {
    LinkResolution r = sandbox_backend().links.explain(url);
    if (!r.url)
        throw control::ControlError("backend resolve: " + control::quoted_text(url) + " is " +
                                    r.why);
    // An empty kind and a missing target become null, so "url", "kind" and "target" are present in
    // each answer. "why" is added only when the resolver gave a reason.
    nlohmann::json out = {
        {"url", url},
        {"kind", r.kind.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.kind)},
        {"target", r.target ? nlohmann::json(*r.target) : nlohmann::json(nullptr)}};
    if (!r.why.empty())
        out["why"] = r.why;
    return out;
}

} // namespace

// The handlers look the backend up when they are called, not here, so registering the verbs does
// not touch it.
void add_backend_verbs(control::Verbs &verbs) {
    using control::Args;
    // The bare form and --tap each declare one argument, and it is args[0] in both: the flag does
    // not shift it.
    verbs.add(
        {"push",
         "delivers a push notification (a JSON object with \"aps\", at most 4 KB): the game "
         "in the foreground is asked how to present it; --tap delivers the player's tap "
         "instead",
         {{"",
           {"PAYLOAD.json"},
           "delivers it to the game in the foreground",
           [](const Args &args) { return deliver_push(args[0], false); }},
          {"--tap", {"PAYLOAD.json"}, "delivers the player's tap on it", [](const Args &args) {
               return deliver_push(args[0], true);
           }}}});

    // Each section that has a verb of its own is built by the same call in "state", so a change to
    // one of those shapes shows in both places.
    verbs.add(
        {"backend",
         "the app-services backend: the analytics events (and those dropped), the crash "
         "reports, remote configuration (template, fetched and active values), the push token "
         "and authorisation, the short links; resolve: how a URL resolves as a dynamic link",
         {{"state",
           {},
           "everything below at once",
           [](const Args &) -> nlohmann::json {
               // One reference serves all the sections. They are read one after another with no
               // lock held here across them, so the clients may move on between two sections.
               SandboxBackend &b = sandbox_backend();
               return {{"configured", b.configured()},
                       {"analytics", analytics_state(b)},
                       {"crash", b.crash.describe(kReportsShown)},
                       {"remote_config", b.remoteConfig.describe()},
                       {"push", push_state(b)},
                       {"links", links_state(b)}};
           }},
          {"analytics",
           {},
           "the events analytics keeps, newest first, and those it dropped",
           [](const Args &) { return analytics_state(sandbox_backend()); }},
          {"crash",
           {},
           kCrashHelp,
           [](const Args &) { return sandbox_backend().crash.describe(kReportsShown); }},
          {"remote-config",
           {},
           "the template, the fetched and active values, the interval",
           [](const Args &) { return sandbox_backend().remoteConfig.describe(); }},
          {"push",
           {},
           "the push token, the registration token and the authorisation",
           [](const Args &) { return push_state(sandbox_backend()); }},
          {"links",
           {},
           "the profile's short links",
           [](const Args &) { return links_state(sandbox_backend()); }},
          {"resolve", {"URL"}, "how the dynamic-link resolver reads a URL", [](const Args &args) {
               return resolve(args[0]);
           }}}});
}

// Offers only what can be read from files. The path has to be the folder the reporter itself uses,
// backend/crash under the device folder, or the lists come out empty.
void add_backend_folder_verbs(control::Verbs &verbs, const std::filesystem::path &device) {
    using control::Args;
    const std::filesystem::path folder = device / "backend" / "crash";
    // The handler captures `folder` by value because it runs after this function has returned.
    verbs.add({"backend",
               "the app-services backend's crash reports, read from the device folder",
               {{"crash", {}, kCrashHelp, [folder](const Args &) {
                     // Whether the game set up its reporter is known only while it runs.
                     return describe_crash_folder(folder, kReportsShown, nullptr);
                 }}}});
}

// Reports two separate things: the timers registered under "backend", and a token fetch held up by
// the network, which is named as waiting.
void backend_settled(SettleReport &report) {
    report_timers("backend", report);
    // The pointer is null when no backend has been made, and then there is no token fetch to name.
    // The null test must precede the call on messaging.
    if (SandboxBackend *backend = made_sandbox_backend();
        backend && backend->messaging.waitingForNetwork())
        report.waiting.push_back("the push token's fetch, until the network is back");
}

} // namespace trel::platform

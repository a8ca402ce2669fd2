/*
 * Keeps the player's answer to the tracking prompt in a small JSON file and shows the prompt only
 * when no valid answer is there. Requests made while a prompt is up wait in one list, and answer()
 * stores the choice and then releases them all with the same status. The end of the file creates
 * the device's single ad SDK and tracking manager on first use and checks the profile section they
 * read.
 */
#include <system_error>

#include "platform/ads/sandbox_ads.hpp"
#include "platform/application/app_name.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/file_sync.hpp"
#include "platform/core/log.hpp"
#include "platform/device/device.hpp"
#include "platform/device/json_text.hpp"
#include "platform/device/user_defaults.hpp"

namespace trel::platform::ads {

namespace fs = std::filesystem;

const char *tracking_status_name(int status) {
    switch (status) {
    case kTrackingNotDetermined:
        return "not determined";
    case kTrackingRestricted:
        return "restricted";
    case kTrackingDenied:
        return "denied";
    case kTrackingAuthorized:
        return "authorized";
    default:
        return "unknown";
    }
}

fs::path tracking_state_file(const fs::path &deviceFolder) {
    return deviceFolder / "ads" / "tracking.json";
}

SandboxTrackingManager::SandboxTrackingManager(fs::path stateFile, bool restricted,
                                               Application &app, const ScreenAnswers &answers)
    : stateFile_(std::move(stateFile)), restricted_(restricted), app_(app), answers_(answers) {}

int SandboxTrackingManager::trackingAuthorizationStatus() const {
    // A restricted device answers before the file is read, so an earlier kept answer has no effect
    // while the restriction lasts.
    if (restricted_)
        return kTrackingRestricted;
    nlohmann::json kept;
    bool missing = false;
    // A missing file is the normal first-run state and returns without a log line. Other failures
    // go on to the check below, which logs them.
    if (!read_json_file(stateFile_, kept, nullptr, false, &missing) && missing)
        return kTrackingNotDetermined;
    auto it = kept.is_object() ? kept.find("status") : kept.end();
    // Only "denied" and "authorized" count as kept answers. Any other number, a status that is not
    // an integer or a document that is not an object leads to a new prompt.
    if (it != kept.end() && it->is_number_integer() &&
        (*it == kTrackingDenied || *it == kTrackingAuthorized))
        return it->get<int>();
    log_plain("tracking: %s does not hold an answer; asking again", stateFile_.c_str());
    return kTrackingNotDetermined;
}

bool SandboxTrackingManager::reset(std::string *why) {
    return remove_file_durably(stateFile_, why);
}

void SandboxTrackingManager::answer(int status, bool keep) {
    // A power cut leaves the old answer or the new one, and once kept, the new one.
    std::string why;
    // The answer is stored before any handler runs, so a handler that asks for the status reads
    // the new one. A failed write is only logged, and the handlers still get their answer.
    if (keep &&
        !write_file_durably(
            stateFile_,
            nlohmann::json{{"status", status}, {"name", tracking_status_name(status)}}.dump() +
                "\n",
            &why))
        log_plain("tracking: cannot keep the answer: %s", why.c_str());
    std::vector<std::function<void(int)>> handlers;
    // The list is emptied before the calls, so a handler may request again: its entry goes into
    // the fresh list and does not disturb this loop.
    handlers.swap(waiting_);
    for (auto &handler : handlers)
        if (handler)
            handler(status);
}

void SandboxTrackingManager::requestTrackingAuthorizationWithCompletionHandler(
    std::function<void(int status)> handler) {
    int kept = trackingAuthorizationStatus();
    if (kept != kTrackingNotDetermined) {
        // An answer that is already known is still delivered through the main queue, so the
        // handler does not run inside this call.
        main_queue().async([handler = std::move(handler), kept] {
            if (handler)
                handler(kept);
        });
        return;
    }
    // Added before the prompt is presented, so answer() finds this request. A size above 1 then
    // means that an earlier request has already started a prompt.
    waiting_.push_back(std::move(handler));
    if (waiting_.size() > 1)
        return; // the prompt is up already; its answer goes to every request
    auto screen = std::make_shared<SystemScreen>(
        "tracking-prompt",
        "Allow \"" + application_display_name() +
            "\" to track your activity across other companies' apps and websites?",
        std::vector<ScreenButton>{{"allow", [this] { answer(kTrackingAuthorized, true); }},
                                  {"ask-not-to-track", [this] { answer(kTrackingDenied, true); }}},
        "allow");
    // The queued answer is not stored. Requests that arrive before it runs join the waiting list
    // and receive the same "not determined".
    if (!present_system_screen(app_, screen, answers_)) {
        // No prompt can be shown now: the platform answers "not determined" and asks again
        // next time.
        main_queue().async([this] { answer(kTrackingNotDetermined, false); });
    }
}

} // namespace trel::platform::ads

namespace trel::platform {

ads::SandboxMobileAds &sandbox_mobile_ads() {
    // Created once, on the first call, and never deleted, so timers that hold a plain `this` stay
    // valid until the process ends.
    static ads::SandboxMobileAds *instance =
        new ads::SandboxMobileAds(ads::ads_config(device_profile()), device_application(),
                                  device_screen_answers(), device_user_defaults());
    return *instance;
}

ads::SandboxTrackingManager &sandbox_tracking_manager() {
    // The restriction is read from the profile once, when the manager is created.
    static ads::SandboxTrackingManager *manager =
        new ads::SandboxTrackingManager(ads::tracking_state_file(device_folder()),
                                        ads::ads_config(device_profile()).trackingRestricted,
                                        device_application(), device_screen_answers());
    return *manager;
}

void check_ads_profile(const DeviceProfile &profile, std::vector<std::string> &problems) {
    // ads_config() gathers its findings in this one string, so the section adds at most one entry
    // to the list.
    std::string problem;
    (void)ads::ads_config(profile, &problem);
    if (!problem.empty())
        problems.push_back(std::move(problem));
}

} // namespace trel::platform

// Power cuts in the plain files a person's answer or a device's identity is kept in: the
// tracking answer, the crash collection switch, the push token, the notification-prompt answer
// and the game's saved defaults. What was reported kept must be read back after a cut, whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ads/sandbox_ads.hpp"
#include "platform/application/application.hpp"
#include "platform/application/sandbox_application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/backend/crash_reporter.hpp"
#include "platform/backend/push.hpp"
#include "platform/device/user_defaults.hpp"
#include "platform/notifications/sandbox_notifications.hpp"
#include "platform/plist/plist_xml.hpp"
#include "power_cut_runs.hpp"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace test::powercut;

// Rounds run 0 to 7, and the round number picks the case: its parity chooses the answer, and in
// the tracking test rounds 2 and 5 are also reset, so one allowed and one refused answer get
// forgotten.
constexpr int kRounds = 8;

// The last line reported of each round ("R what" lines), by round.
std::map<int, std::string> last_by_round(const std::vector<std::string> &reported) {
    // A later line of a round replaces the earlier one: "2 allow" followed by "2 reset" leaves
    // "reset", the state the store must then hold.
    std::map<int, std::string> last;
    for (const std::string &line : reported) {
        std::vector<std::string> parts = split(line, ' ');
        // Every line must be a round number, a space and one word. std::stoi throws on anything
        // else in front, and parts[1] is read without a check, so a reported word must not hold a
        // space.
        last[std::stoi(parts[0])] = parts[1];
    }
    return last;
}

// "R allow" / "R ask-not-to-track": round R's prompt was answered so and the completion told;
// "R reset": round R's answer was forgotten. Each round keeps its answer in a file of its own.
TEST_F(PowerCutOnDevice, TheTrackingAnswerSurvives) {
    auto file = [](const fs::path &folder, int round) {
        return folder / "ads" / ("tracking-" + std::to_string(round) + ".json");
    };
    // Odd rounds refuse and even rounds allow; the `want` in the workload below relies on the same
    // parity.
    auto button = [](int round) { return round % 2 ? "ask-not-to-track" : "allow"; };
    auto workload = [&](const fs::path &folder, const Report &report) {
        platform::SandboxApplication app;
        for (int round = 0; round < kRounds; ++round) {
            platform::ScreenAnswers answers(
                nlohmann::json{{"tracking-prompt", {{"button", button(round)}}}});
            platform::ads::SandboxTrackingManager tracking(file(folder, round), false, app,
                                                           answers);
            // No answer has been told yet; the completion writes here by reference, so it has to
            // run before the round ends.
            int told = -1;
            tracking.requestTrackingAuthorizationWithCompletionHandler(
                [&](int status) { told = status; });
            // Runs what the request left on the main queue, since `told` is read straight
            // afterwards.
            drain_main_queue();
            int want =
                round % 2 ? platform::ads::kTrackingDenied : platform::ads::kTrackingAuthorized;
            // Status 5 differs from kCutStatus (86), so a workload that went wrong is not taken
            // for one the power cut ended.
            if (told != want)
                _exit(5);
            // Reported only once the completion has told the right status: from this line on the
            // check holds the file to the answer, so reporting earlier would promise something not
            // yet kept.
            report(std::to_string(round) + " " + button(round));
            // True for rounds 2 and 5. If reset() returns false nothing more is reported, and the
            // check goes on expecting the round's button answer.
            if (round % 3 == 2) {
                std::string why;
                if (tracking.reset(&why))
                    report(std::to_string(round) + " reset");
            }
        }
    };
    auto check = [&](const fs::path &folder, const std::vector<std::string> &reported) {
        platform::SandboxApplication app;
        platform::ScreenAnswers answers;
        // Only rounds with a reported line are judged. A round the cut interrupted before its
        // first report promised nothing, and with no reports at all the check passes.
        for (const auto &[round, what] : last_by_round(reported)) {
            platform::ads::SandboxTrackingManager tracking(file(folder, round), false, app,
                                                           answers);
            // Read from a new manager over the same file with no prompt requested, so the status
            // reflects what was kept rather than a fresh answer.
            int status = tracking.trackingAuthorizationStatus();
            int want = what == "reset"              ? platform::ads::kTrackingNotDetermined
                       : what == "ask-not-to-track" ? platform::ads::kTrackingDenied
                                                    : platform::ads::kTrackingAuthorized;
            if (status != want)
                return "round " + std::to_string(round) + " was reported " + what +
                       "; the kept answer reads " + platform::ads::tracking_status_name(status);
        }
        // An empty text means every reported round was read back as promised. It is spelled
        // std::string() because the lambda's return type is deduced and must match the message
        // returned above.
        return std::string();
    };
    cut_many("the tracking answer", workload, check);
}

// "R off" / "R on": round R's reporter was switched so (collection is on until switched off).
TEST_F(PowerCutOnDevice, TheCrashCollectionSwitchSurvives) {
    auto folderOf = [](const fs::path &folder, int round) {
        return folder / ("crash-" + std::to_string(round));
    };
    auto workload = [&](const fs::path &folder, const Report &report) {
        for (int round = 0; round < kRounds; ++round) {
            platform::SandboxCrashReporter reporter(folderOf(folder, round));
            reporter.enableWithoutHandlers();
            // Off comes first because on is the state of an untouched reporter. Even rounds go off
            // and then on, odd rounds stop at off: round 0 reports "0 off" and "0 on", round 1
            // only "1 off".
            for (bool on : {false, true}) {
                if (on && round % 2)
                    break;
                reporter.setCrashlyticsCollectionEnabled(on);
                // This proves only that the running reporter took the change; whether it was kept
                // is for the check to find out with a new reporter.
                if (reporter.isCrashlyticsCollectionEnabled() != on)
                    _exit(5);
                report(std::to_string(round) + (on ? " on" : " off"));
            }
        }
    };
    auto check = [&](const fs::path &folder, const std::vector<std::string> &reported) {
        for (const auto &[round, what] : last_by_round(reported)) {
            platform::SandboxCrashReporter reporter(folderOf(folder, round));
            reporter.enableWithoutHandlers();
            bool on = reporter.isCrashlyticsCollectionEnabled();
            // A lost "off" shows up because the switch falls back to on. In an "on" round it is a
            // leftover "off" that would be caught.
            if (on != (what == "on"))
                return "round " + std::to_string(round) + " was switched " + what +
                       "; the kept switch reads " + (on ? "on" : "off");
        }
        return std::string();
    };
    cut_many("the crash collection switch", workload, check);
}

// "R TOKEN": round R's device made its push token TOKEN and handed it out.
TEST_F(PowerCutOnDevice, ThePushTokenSurvives) {
    auto folderOf = [](const fs::path &folder, int round) {
        return folder / ("push-" + std::to_string(round));
    };
    auto workload = [&](const fs::path &folder, const Report &report) {
        for (int round = 0; round < kRounds; ++round) {
            platform::SandboxMessaging messaging(folderOf(folder, round), std::nullopt);
            std::string token = messaging.deviceToken();
            if (token.size() != 64)
                _exit(5);
            report(std::to_string(round) + " " + token);
        }
    };
    auto check = [&](const fs::path &folder, const std::vector<std::string> &reported) {
        for (const auto &[round, token] : last_by_round(reported)) {
            platform::SandboxMessaging messaging(folderOf(folder, round), std::nullopt);
            // Asks for the token already known instead of calling deviceToken(), the call that
            // made one in the workload, so that a lost token is not hidden by a new one.
            std::optional<std::string> kept = messaging.knownDeviceToken();
            // An empty optional equals no string, so a missing token fails here just as a
            // different one does.
            if (kept != token)
                return "round " + std::to_string(round) + " handed out the token " + token +
                       "; the device keeps " + kept.value_or("none");
        }
        return std::string();
    };
    cut_many("the push token", workload, check);
}

// "R allow" / "R dont-allow": round R's notification prompt was answered so and the request's
// completion told.
TEST_F(PowerCutOnDevice, TheNotificationPromptAnswerSurvives) {
    auto folderOf = [](const fs::path &folder, int round) {
        return folder / ("push-" + std::to_string(round));
    };
    auto button = [](int round) { return round % 2 ? "dont-allow" : "allow"; };
    auto workload = [&](const fs::path &folder, const Report &report) {
        platform::SandboxApplication app;
        for (int round = 0; round < kRounds; ++round) {
            platform::ScreenAnswers answers(
                nlohmann::json{{"notification-prompt", {{"button", button(round)}}}});
            platform::SandboxNotificationCenter centre(folderOf(folder, round), app, &answers);
            // Empty until the completion runs. An empty optional differs from both true and false,
            // so a completion that never came also ends the workload below.
            std::optional<bool> told;
            centre.requestAuthorization(platform::kNotifyAlert,
                                        [&](bool granted) { told = granted; });
            drain_main_queue();
            if (told != (round % 2 == 0))
                _exit(5);
            report(std::to_string(round) + " " + button(round));
        }
    };
    auto check = [&](const fs::path &folder, const std::vector<std::string> &reported) {
        platform::SandboxApplication app;
        platform::ScreenAnswers answers;
        for (const auto &[round, what] : last_by_round(reported)) {
            platform::SandboxNotificationCenter centre(folderOf(folder, round), app, &answers);
            std::optional<bool> kept = centre.keptAnswer();
            // A lost answer fails in refused rounds too: an empty optional is not equal to false,
            // so "nothing" is never read as "dont-allow".
            if (kept != (what == "allow"))
                return "round " + std::to_string(round) + " was answered " + what +
                       "; the kept answer reads " +
                       (kept ? (*kept ? "allow" : "dont-allow") : "nothing");
        }
        return std::string();
    };
    cut_many("the notification-prompt answer", workload, check);
}

// "N": step N of the plan stored (or removed) its key and returned true. Nothing is
// synchronized: every write that returned true must outlive a cut.
TEST_F(PowerCut, TheGamesSavedDefaultsSurvive) {
    struct Step {
        const char *key;
        int value; // -1: the key removed
    };
    // The plan overwrites slot_0 and global_data, removes slot_1 and stores it again, and removes
    // slot_2 for good. After all nine steps slot_0 is 4, slot_1 is 6 and global_data is 7.
    static const Step kPlan[] = {{"slot_0", 1}, {"slot_1", 2},  {"global_data", 3},
                                 {"slot_0", 4}, {"slot_1", -1}, {"slot_2", 5},
                                 {"slot_1", 6}, {"slot_2", -1}, {"global_data", 7}};
    constexpr int kSteps = static_cast<int>(std::size(kPlan));
    auto file = [](const fs::path &folder) { return folder / "Preferences" / "trel.plist"; };
    // The keys as they stand after step `last` (none for -1).
    auto after = [](int last) {
        // Replays the plan from the start: after(4) gives slot_0=4 and global_data=3, with slot_1
        // erased by step 4.
        std::map<std::string, int> keys;
        for (int i = 0; i <= last; ++i) {
            if (kPlan[i].value < 0)
                keys.erase(kPlan[i].key);
            else
                keys[kPlan[i].key] = kPlan[i].value;
        }
        return keys;
    };
    auto workload = [&](const fs::path &folder, const Report &report) {
        // One object and one file serve all steps, unlike the rounds of the other tests, so each
        // step builds on what the earlier ones left.
        platform::FileUserDefaults defaults(file(folder));
        for (int i = 0; i < kSteps; ++i) {
            // A negative plan value becomes a null object, which is how setObject is asked to
            // remove the key.
            platform::Plist value(kPlan[i].value < 0
                                      ? nullptr
                                      : plist_new_uint(static_cast<std::uint64_t>(kPlan[i].value)));
            if (!defaults.setObject(kPlan[i].key, value.get()))
                _exit(4);
            report(std::to_string(i));
        }
    };
    auto check = [&](const fs::path &folder, const std::vector<std::string> &reported) {
        // Tested before the defaults object below is made over the file, so the verdict is about
        // the file as the cut left it.
        if (torn_plist_file(file(folder)))
            return std::string("the defaults file is read back torn");
        platform::FileUserDefaults defaults(file(folder));
        std::map<std::string, int> read;
        // These must be all the keys kPlan uses. A key added to the plan but not here would be
        // missing from `read`, and the comparison with after() would fail.
        for (const char *key : {"slot_0", "slot_1", "slot_2", "global_data"}) {
            platform::Plist value = defaults.objectForKey(key);
            uint64_t number = 0;
            // A key that is absent stays out of the map, just as after() erases a removed one, so
            // the two maps can be compared whole.
            if (value && plist_get_node_type(value.get()) == PLIST_UINT) {
                plist_get_uint_val(value.get(), &number);
                read[key] = static_cast<int>(number);
            } else if (value) {
                // after() never holds a negative value, so a node of another type makes the
                // comparison fail instead of passing as absent.
                read[key] = -2; // not what any step stored
            }
        }
        // What the last reported step left, or what the step after it left, which may have
        // reached the disk before the cut.
        int last = reported.empty() ? -1 : std::stoi(reported.back());
        // With "3" reported last, slot_1 may still be 2 or already be gone through step 4; any
        // other mix fails. With nothing reported, no keys or slot_0=1 alone will do. After step 8
        // there is no next step to allow for.
        if (read == after(last) || (last + 1 < kSteps && read == after(last + 1)))
            return std::string();
        std::string text;
        for (const auto &[key, value] : read)
            text += " " + key + "=" + std::to_string(value);
        return "step " + std::to_string(last) + " was reported stored; the defaults read" +
               (text.empty() ? std::string(" nothing") : text);
    };
    cut_many("the game's saved defaults", workload, check);
}

} // namespace
} // namespace trel

// Device control of the application object and its system screens.
#include "platform/application/application_verbs.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/application/application.hpp"
#include "platform/application/system_screen.hpp"

namespace trel::platform {

using control::Args;
using control::ControlError;

namespace {

// The shown screens come first, from the one nearest the root upwards, then the queue, oldest
// first. Only queued ones carry "waiting", so its absence marks a screen that tap can find.
nlohmann::json screens(const Args &) {
    nlohmann::json shown = nlohmann::json::array();
    for (const auto &screen : shown_system_screens(device_application()))
        shown.push_back(screen->describe());
    for (const auto &screen : waiting_system_screens()) {
        nlohmann::json waiting = screen->describe();
        waiting["waiting"] = true;
        shown.push_back(waiting);
    }
    return shown;
}

std::string listed(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

// screens answer KIND BUTTON [--after MS] | screens answer KIND manual: the answer for the next
// screens of that kind, as the profile's "screens" section sets it at start. Checked whole
// before anything changes.
nlohmann::json answer(const Args &args) {
    const std::string &kind = args[0];
    const std::string &button = args[1];
    const ScreenKind *known = find_screen_kind(kind);
    if (!known) {
        std::vector<std::string> kinds;
        for (std::size_t i = 0; i < kScreenKindCount; ++i)
            kinds.push_back(kScreenKinds[i].kind);
        throw ControlError("unknown screen kind \"" + kind + "\"; the kinds: " + listed(kinds));
    }
    ScreenAnswer answer;
    answer.button = button;
    // Only the exact four-argument form gets through: "ok --after" without a number and "ok 500"
    // both end in the usage error.
    if (args.size() > 2) {
        if (args[2] != "--after" || args.size() != 4)
            throw ControlError("usage: screens answer KIND BUTTON [--after MS] | screens answer "
                               "KIND manual");
        const std::string &ms = args[3];
        long long value = 0;
        // Nine characters at most keep std::stoll within range, and the loop turns away signs,
        // spaces and units. "1500" becomes 1500; "-5", "2s" and the empty text fail here;
        // "86400001" parses but is over the limit of 24 * 3600 * 1000 = 86400000.
        bool digits = !ms.empty() && ms.size() <= 9;
        for (char c : ms)
            digits = digits && c >= '0' && c <= '9';
        if (digits)
            value = std::stoll(ms);
        if (!digits || value > 24LL * 3600 * 1000)
            throw ControlError("not a time: \"" + ms +
                               "\" (milliseconds of device time, from 0 to 86400000)");
        if (answer.manual())
            throw ControlError("a manual answer waits for a tap; it takes no --after");
        answer.after = std::chrono::milliseconds(value);
    }
    // A kind that takes any button cannot be checked here. If the name turns out not to fit,
    // present_system_screen presses the screen's default button instead.
    if (!answer.manual() && !known->anyButton()) {
        const std::vector<std::string> buttons = known->buttonNames();
        if (std::find(buttons.begin(), buttons.end(), button) == buttons.end())
            throw ControlError(kind + " has no button \"" + button +
                               "\"; its buttons: " + listed(buttons) + " (or manual)");
    }
    // The table is read when a screen comes up, so one already shown keeps the answer it got then.
    device_screen_answers().setAnswer(kind, answer);
    return nlohmann::json{{"screen", kind},
                          {"button", button},
                          {"after_ms", static_cast<long long>(answer.after.count())}};
}

nlohmann::json tap(const Args &args) {
    // Waiting screens are not searched, so a kind that is only queued ends in the error below. The
    // first shown screen of this kind decides, and the loop goes no further.
    for (const auto &screen : shown_system_screens(device_application())) {
        if (screen->kind() != args[0])
            continue;
        if (!screen->press(args[1])) {
            std::string names;
            for (const std::string &b : screen->buttonNames())
                names += (names.empty() ? "" : ", ") + b;
            throw ControlError(args[0] + " has no button \"" + args[1] +
                               "\"; its buttons: " + names);
        }
        return nlohmann::json{{"tapped", args[1]}, {"screen", args[0]}};
    }
    throw ControlError("no " + args[0] + " screen is shown");
}

nlohmann::json openurl(const Args &args) {
    auto activity = universal_link_activity(args[0]);
    if (!activity)
        throw ControlError("not a URL: " + args[0]);
    // An unhandled link is a normal result, {"handled": false}; only text that does not parse as a
    // URL is an error. The sandbox's initial delegate handles nothing.
    bool handled = device_application().continueUserActivity(*activity);
    return nlohmann::json{{"handled", handled}};
}

nlohmann::json test_screen(const Args &args) {
    std::vector<std::string> names = args;
    // The first name is also the default button: "yes no" is answered yes unless an answer is set
    // for the kind test-screen.
    if (names.empty())
        names = {"ok", "cancel"};
    std::vector<ScreenButton> buttons;
    for (const std::string &name : names)
        buttons.push_back({name, {}}); // the answer shows in the log, nothing else
    auto screen = std::make_shared<SystemScreen>("test-screen", "Test screen", std::move(buttons),
                                                 names.front());
    // Shown directly rather than through present_system_screen_when_free, so it is refused, not
    // queued, while another system screen is up.
    if (!present_system_screen(device_application(), screen))
        throw ControlError("the screen was not shown: another screen is up");
    return screen->describe();
}

} // namespace

void add_application_verbs(control::Verbs &verbs) {
    // The argument names in each form match the positions its handler reads from `args`, so change
    // them together: tap takes args[0] as KIND and args[1] as BUTTON.
    verbs.add({"screens",
               "what the device shows: each system screen with its buttons, then those waiting "
               "their turn (\"waiting\": true); who answers the next screen of a kind",
               {{"", {}, "the system screens shown, then those waiting their turn", screens},
                {"answer",
                 {"KIND", "BUTTON", "[--after MS]"},
                 "the next screens of KIND are answered with BUTTON after MS milliseconds of "
                 "device time (default 0), or wait for a tap with BUTTON manual",
                 answer}}});
    verbs.add({"tap",
               "presses a button of the system screen shown",
               {{"", {"KIND", "BUTTON"}, "", tap}}});
    verbs.add({"openurl",
               "opens a universal link: the application delegate continues a web-browsing "
               "activity",
               {{"", {"URL"}, "", openurl}}});
    verbs.add({"test-screen",
               "shows a screen of kind test-screen (buttons: ok, cancel, or those given), "
               "answered as the profile says; for trying answers and device control",
               {{"", {"[BUTTON...]"}, "", test_screen}}});
}

} // namespace trel::platform

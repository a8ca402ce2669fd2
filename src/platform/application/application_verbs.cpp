// Device control of the application object and its system screens.
#include "platform/application/application_verbs.hpp"

#include <memory>

#include "platform/application/application.hpp"
#include "platform/application/system_screen.hpp"

namespace trel::platform {

using control::Args;
using control::ControlError;

namespace {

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

nlohmann::json tap(const Args &args) {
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
    bool handled = device_application().continueUserActivity(*activity);
    return nlohmann::json{{"handled", handled}};
}

nlohmann::json test_screen(const Args &args) {
    std::vector<std::string> names = args;
    if (names.empty())
        names = {"ok", "cancel"};
    std::vector<ScreenButton> buttons;
    for (const std::string &name : names)
        buttons.push_back({name, {}}); // the answer shows in the log, nothing else
    auto screen = std::make_shared<SystemScreen>("test-screen", "Test screen", std::move(buttons),
                                                 names.front());
    if (!present_system_screen(device_application(), screen))
        throw ControlError("the screen was not shown: another screen is up");
    return screen->describe();
}

} // namespace

void add_application_verbs(control::Verbs &verbs) {
    verbs.add({"screens",
               "what the device shows: each system screen with its buttons, then those waiting "
               "their turn (\"waiting\": true)",
               {{"", {}, "", screens}}});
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

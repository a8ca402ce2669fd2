#include "host/device_control.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "platform/application/system_screen.hpp"
#include "platform/control/control.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/device/device.hpp"
#include "platform/store/sandbox_store_kit.hpp"

namespace trel::host {

using platform::control::base_verb;
using platform::control::ControlError;
using platform::control::expect_args;

std::optional<platform::UserActivity> universal_link_activity(const std::string &url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    platform::UserActivity activity;
    activity.activityType = platform::kActivityTypeBrowsingWeb;
    activity.webpageURL = url; // as given: the platform keeps a URL's text as it was written
    char *scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
        std::string(scheme) == "file") {
        char *path = nullptr;
        if (curl_url_get(parsed.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) == CURLUE_OK && path)
            activity.webpageFilePath = path;
        curl_free(path);
    }
    curl_free(scheme);
    return activity;
}

namespace {

void add_base_verbs(platform::control::Verbs &verbs) {
    verbs.add(base_verb("screens", [](const std::vector<std::string> &args) {
        expect_args(args, 0, 0, "screens");
        nlohmann::json shown = nlohmann::json::array();
        for (const auto &screen : platform::shown_system_screens(platform::Application::shared()))
            shown.push_back(screen->describe());
        return shown;
    }));
    verbs.add(base_verb("tap", [](const std::vector<std::string> &args) {
        expect_args(args, 2, 2, "tap KIND BUTTON");
        for (const auto &screen : platform::shown_system_screens(platform::Application::shared())) {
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
    }));
    verbs.add(base_verb("openurl", [](const std::vector<std::string> &args) {
        expect_args(args, 1, 1, "openurl URL");
        auto activity = universal_link_activity(args[0]);
        if (!activity)
            throw ControlError("not a URL: " + args[0]);
        bool handled = platform::Application::shared().continueUserActivity(*activity);
        return nlohmann::json{{"handled", handled}};
    }));
}

platform::control::Server *g_server = nullptr;

void stop_server() {
    if (g_server)
        g_server->stop();
}

} // namespace

void start_device_control() {
    static bool started = false;
    if (started)
        return;
    started = true;
    add_base_verbs(platform::control::device_verbs());
    platform::store::add_store_verbs(platform::control::device_verbs());
    g_server = new platform::control::Server(
        platform::device_folder(), platform::control::device_verbs(), platform::main_queue());
    std::string why;
    if (!g_server->start(&why)) {
        log_plain("device control: %s; this trel runs without device control", why.c_str());
        return;
    }
    std::atexit(stop_server);
}

} // namespace trel::host

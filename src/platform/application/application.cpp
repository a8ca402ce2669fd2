/*
 * Keeps the chain of screens presented over the game's window and passes links and screen requests
 * on, all on the main thread. A ViewController shows at most one other, and a dismissal that
 * closes something ends in the process-wide observer, which lets queued screens follow.
 * SandboxApplication sends a SystemScreen to present_system_screen with a table of answers; other
 * screens go over the root through the base class. A link is parsed by universal_link_activity,
 * then continueUserActivity hands it to the current delegate.
 */
#include "platform/application/application.hpp"

#include <curl/curl.h>

#include "platform/application/sandbox_application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/events/events.hpp"

namespace trel::platform {

namespace {
std::function<void()> &dismissal_observer() {
    static auto *observer = new std::function<void()>();
    return *observer;
}
} // namespace

void set_dismissal_observer(std::function<void()> observer) {
    dismissal_observer() = std::move(observer);
}

void ViewController::presentViewController(std::shared_ptr<ViewController> screen, bool,
                                           std::function<void()> completion) {
    // Refused: no screen, a presenter already showing one, or a screen already shown by another. A
    // refusal also drops `completion` without running it.
    if (!screen || presented_ || screen->presenting_)
        return; // one screen at a time, as the platform allows
    screen->presenting_ = this;
    presented_ = std::move(screen);
    if (completion)
        completion();
}

void ViewController::dismissViewControllerAnimated(bool, std::function<void()> completion) {
    // Dismissing a presented screen closes it; dismissing the presenter closes what it shows.
    ViewController *owner = presenting_ ? presenting_ : this;
    if (!owner->presented_)
        return;
    owner->presented_->presenting_ = nullptr;
    // This can free the very object the method runs on, when it is the shown screen and nobody
    // else holds it. After this line only the parameter and the process-wide observer are used, no
    // members.
    owner->presented_.reset();
    if (completion)
        completion();
    if (const std::function<void()> &observer = dismissal_observer())
        observer();
}

void Application::presentFromRootViewController(std::shared_ptr<ViewController> screen,
                                                bool animated, std::function<void()> completion) {
    std::shared_ptr<Window> window = keyWindow();
    if (screen && window && window->rootViewController)
        window->rootViewController->presentViewController(std::move(screen), animated,
                                                          std::move(completion));
}

bool Application::continueUserActivity(const UserActivity &activity) {
    if (activity.activityType == kActivityTypeBrowsingWeb)
        events::publish("link", "application", [&] {
            return nlohmann::json{{"event", "delivered"}, {"url", activity.webpageURL}};
        });
    // The local pointer keeps the delegate alive if it is replaced during the call. With no
    // delegate the result is false, though a link's event has already gone out.
    std::shared_ptr<ApplicationDelegate> d = delegate();
    return d && d->continueUserActivity(*this, activity, [] {});
}

std::optional<UserActivity> universal_link_activity(const std::string &url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    UserActivity activity;
    activity.activityType = kActivityTypeBrowsingWeb;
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

Application &device_application() {
    static Application *app = new SandboxApplication();
    return *app;
}

// The windowing library's own delegate, which handles no activities.
namespace {
class WindowingDelegate : public ApplicationDelegate {};
} // namespace

// `answers` is kept as a plain pointer, so a table passed in must outlive this object. Null is
// resolved at each presentation, not here.
SandboxApplication::SandboxApplication(const ScreenAnswers *answers)
    : delegate_(std::make_shared<WindowingDelegate>()),
      window_(std::make_shared<Window>(
          Window{std::make_shared<ViewController>("game view controller")})),
      answers_(answers) {}

void SandboxApplication::setStatusBarHidden(bool hidden) {
    statusBarHidden_ = hidden;
    ++statusBarChanges_;
}

void SandboxApplication::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
    delegate_ = std::move(delegate);
}

void SandboxApplication::registerUserNotificationSettings(int types) {
    notificationTypes_ = types;
}

void SandboxApplication::registerForRemoteNotifications() {
    ++remoteRegistrations_;
}

void SandboxApplication::presentFromRootViewController(std::shared_ptr<ViewController> screen,
                                                       bool animated,
                                                       std::function<void()> completion) {
    if (auto system = std::dynamic_pointer_cast<SystemScreen>(screen)) {
        if (present_system_screen(*this, std::move(system),
                                  answers_ ? *answers_ : device_screen_answers()) &&
            completion)
            completion();
        return;
    }
    Application::presentFromRootViewController(std::move(screen), animated, std::move(completion));
}

} // namespace trel::platform

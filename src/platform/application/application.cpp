#include "platform/application/application.hpp"

#include "platform/events/events.hpp"

namespace trel::platform {

void ViewController::presentViewController(std::shared_ptr<ViewController> screen, bool,
                                           std::function<void()> completion) {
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
    owner->presented_.reset();
    if (completion)
        completion();
}

bool Application::continueUserActivity(const UserActivity &activity) {
    if (activity.activityType == kActivityTypeBrowsingWeb)
        events::publish("link", "application", [&] {
            return nlohmann::json{{"event", "delivered"}, {"url", activity.webpageURL}};
        });
    std::shared_ptr<ApplicationDelegate> d = delegate();
    return d && d->continueUserActivity(*this, activity, [] {});
}

Application &Application::shared() {
    static Application *app = new SandboxApplication();
    return *app;
}

// The windowing library's own delegate, which handles no activities.
namespace {
class WindowingDelegate : public ApplicationDelegate {};
} // namespace

SandboxApplication::SandboxApplication()
    : delegate_(std::make_shared<WindowingDelegate>()),
      window_(std::make_shared<Window>(
          Window{std::make_shared<ViewController>("game view controller")})) {}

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

} // namespace trel::platform

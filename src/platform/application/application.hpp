// The application object the services use: status bar, application delegate, the game's
// window and its root view controller, screens presented over the game, and notification
// registration. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trel::platform {

class Application;

// A screen. The services present their own (achievements, consent forms, ads) over the
// root view controller of the game's window.
class ViewController : public std::enable_shared_from_this<ViewController> {
  public:
    explicit ViewController(std::string title = {}) : title_(std::move(title)) {}
    virtual ~ViewController() = default;

    const std::string &title() const { return title_; }

    // Shows `screen` over this one; `completion` runs once it is on screen.
    void presentViewController(std::shared_ptr<ViewController> screen, bool animated,
                               std::function<void()> completion);
    // Closes this screen, when it is shown over another. Then runs the process's dismissal
    // observer (set_dismissal_observer), for what waits its turn to be shown.
    void dismissViewControllerAnimated(bool animated, std::function<void()> completion);

    ViewController *presentingViewController() const { return presenting_; }
    std::shared_ptr<ViewController> presentedViewController() const { return presented_; }

  private:
    std::string title_;
    ViewController *presenting_ = nullptr;
    std::shared_ptr<ViewController> presented_;
};

// Called, on the main thread, whenever a presented screen has been dismissed (the system
// screens' queue shows the next screen waiting its turn). One observer per process.
void set_dismissal_observer(std::function<void()> observer);

struct Window {
    std::shared_ptr<ViewController> rootViewController;
};

struct UserActivity {
    std::string activityType; // kActivityTypeBrowsingWeb for a universal link
    std::string webpageURL;   // the URL's absolute text
    // For a file URL, its path (percent escapes decoded); nothing for other URLs.
    std::optional<std::string> webpageFilePath;
};
inline constexpr const char *kActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";

// A universal link as the system hands it to the application delegate; nothing when the text
// is not an absolute URL.
std::optional<UserActivity> universal_link_activity(const std::string &url);

class ApplicationDelegate {
  public:
    virtual ~ApplicationDelegate() = default;
    // A universal link (or other activity) to continue; true when handled.
    virtual bool continueUserActivity(Application &, const UserActivity &,
                                      const std::function<void()> & /*restorationHandler*/) {
        return false;
    }
};

// Notification types for registerUserNotificationSettings.
enum NotificationType : int {
    kNotificationBadge = 1,
    kNotificationSound = 2,
    kNotificationAlert = 4
};

class Application {
  public:
    virtual ~Application() = default;

    virtual void setStatusBarHidden(bool hidden) = 0;
    virtual bool isStatusBarHidden() const = 0;

    virtual std::shared_ptr<ApplicationDelegate> delegate() const = 0;
    virtual void setDelegate(std::shared_ptr<ApplicationDelegate> delegate) = 0;

    virtual std::shared_ptr<Window> keyWindow() const = 0;
    virtual std::vector<std::shared_ptr<Window>> windows() const = 0;

    virtual void registerUserNotificationSettings(int types) = 0;
    virtual void registerForRemoteNotifications() = 0;

    // Shows `screen` over the root view controller of the key window, where a service shows
    // what it presents (its own screen, or one the platform made for it, such as the game
    // centre's); `completion` runs once it is on screen. Nothing when there is no window or the
    // screen cannot be shown now. Main thread.
    virtual void presentFromRootViewController(std::shared_ptr<ViewController> screen,
                                               bool animated, std::function<void()> completion);

    // Delivers an activity to the current delegate, as the system does.
    bool continueUserActivity(const UserActivity &activity);
};

// The process's application object.
Application &device_application();

} // namespace trel::platform

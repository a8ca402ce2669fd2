// The application object of this desktop build, the sandbox's.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/application/application.hpp"
#include "platform/application/system_screen.hpp"

namespace trel::platform {

// The application of this desktop build: one window whose root view controller stands for
// the game's view, and a record of what was asked of it.
class SandboxApplication : public Application {
  public:
    // The system screens it is asked to show are answered as `answers` says (the device
    // profile's when null).
    explicit SandboxApplication(const ScreenAnswers *answers = nullptr);

    void setStatusBarHidden(bool hidden) override;
    bool isStatusBarHidden() const override { return statusBarHidden_; }
    std::shared_ptr<ApplicationDelegate> delegate() const override { return delegate_; }
    void setDelegate(std::shared_ptr<ApplicationDelegate> delegate) override;
    std::shared_ptr<Window> keyWindow() const override { return window_; }
    std::vector<std::shared_ptr<Window>> windows() const override { return {window_}; }
    void registerUserNotificationSettings(int types) override;
    void registerForRemoteNotifications() override;
    // A system screen (SystemScreen) goes through the device's screen mechanism, which shows it
    // and arranges who answers it; any other screen is presented over the root as it is.
    void presentFromRootViewController(std::shared_ptr<ViewController> screen, bool animated,
                                       std::function<void()> completion) override;

    int statusBarChanges() const { return statusBarChanges_; }
    int notificationTypes() const { return notificationTypes_; }
    int remoteNotificationRegistrations() const { return remoteRegistrations_; }

  private:
    bool statusBarHidden_ = false;
    int statusBarChanges_ = 0;
    int notificationTypes_ = 0;
    int remoteRegistrations_ = 0;
    std::shared_ptr<ApplicationDelegate> delegate_;
    std::shared_ptr<Window> window_;
    const ScreenAnswers *answers_;
};

} // namespace trel::platform

// The notification centre on the sandbox. It keeps the player's answer to the notification
// prompt, asked once per device, in authorization.json of its folder (<device>/backend/push/,
// where device folders have always kept it).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/application/application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/notifications/notifications.hpp"

namespace trel::platform {

class SandboxNotificationCenter final : public NotificationCenter {
  public:
    // Screens are answered as `answers` says (the device profile's when null).
    SandboxNotificationCenter(std::filesystem::path folder, Application &app,
                              const ScreenAnswers *answers = nullptr);

    bool isAvailable() const override { return true; }
    void setDelegate(NotificationCenterDelegate *delegate) override;
    // The first request on a device shows the notification-prompt screen; its answer is kept
    // and given to every later request without a screen. Main thread.
    void requestAuthorization(int options, std::function<void(bool granted)> completion) override;

    // A notification arrives while the game runs (in the foreground): the delegate is asked how
    // to present it, and the answer is logged; with `tap`, the player's response is delivered
    // instead. As on a device, nothing is presented (nor tapped) before the player has allowed
    // notifications. Empty when delivered, else why nothing was. Main thread.
    std::string deliver(const nlohmann::json &payload, bool tap);

    std::optional<bool> keptAnswer() const;
    // Whether the game receives notifications (it has set up messaging).
    bool hasDelegate() const { return delegate_.load() != nullptr; }

  private:
    std::filesystem::path folder_;
    Application &app_;
    const ScreenAnswers *answers_;
    std::atomic<NotificationCenterDelegate *> delegate_{nullptr};
};

// Where a device folder keeps the notification centre's state.
std::filesystem::path notifications_folder(const std::filesystem::path &deviceFolder);

// The device's own (for device control): over the device folder and the application.
SandboxNotificationCenter &sandbox_notification_center();

} // namespace trel::platform

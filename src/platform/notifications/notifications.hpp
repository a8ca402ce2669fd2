// The notification centre as the services use it: whether there is one, its delegate (told of a
// notification that arrives while the game is in the foreground, and of the player's response
// to one), and the player's authorisation. Remote (push) and local notifications alike arrive
// through it.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

namespace trel::platform {

// Presentation and authorisation option bits of the notification centre.
enum NotificationOption : int { kNotifyBadge = 1, kNotifySound = 2, kNotifyAlert = 4 };

class NotificationCenterDelegate {
  public:
    virtual ~NotificationCenterDelegate() = default;
    // A notification (its user info: the payload's "aps" and custom keys) arrives while the
    // game is in the foreground; the completion takes the presentation options.
    virtual void willPresentNotification(const nlohmann::json &userInfo,
                                         std::function<void(int options)> completion) = 0;
    // The player responded to a notification.
    virtual void didReceiveNotificationResponse(const nlohmann::json &userInfo,
                                                std::function<void()> completion) = 0;
};

class NotificationCenter {
  public:
    virtual ~NotificationCenter() = default;
    // Whether the notification centre exists on this system.
    virtual bool isAvailable() const = 0;
    virtual void setDelegate(NotificationCenterDelegate *delegate) = 0;
    virtual void requestAuthorization(int options,
                                      std::function<void(bool granted)> completion) = 0;
};

// The device's notification centre (the sandbox's): made once, never destroyed.
NotificationCenter &device_notification_center();

} // namespace trel::platform

/*
 * Asks the player once for permission to notify, keeps the answer on disk, and hands notifications
 * to the game's delegate only when that answer is yes. A request and a delivery both read the
 * answer from the file each time, so the file is the one record of permission. Before a delivery
 * can succeed, a delegate must be set and the prompt accepted. The delegate then calls a
 * completion, which logs the outcome and publishes it as an event.
 */
#include "platform/notifications/sandbox_notifications.hpp"

#include <memory>
#include <vector>

#include "platform/application/app_name.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/file_sync.hpp"
#include "platform/core/log.hpp"
#include "platform/device/device.hpp"
#include "platform/device/json_text.hpp"
#include "platform/events/events.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

SandboxNotificationCenter::SandboxNotificationCenter(fs::path folder, Application &app,
                                                     const ScreenAnswers *answers)
    : folder_(std::move(folder)), app_(app), answers_(answers) {}

void SandboxNotificationCenter::setDelegate(NotificationCenterDelegate *delegate) {
    delegate_.store(delegate);
}

std::optional<bool> SandboxNotificationCenter::keptAnswer() const {
    nlohmann::json kept;
    // Anything but an object with a boolean "granted" counts as unanswered, so the next request
    // shows the prompt again.
    if (read_json_file(folder_ / "authorization.json", kept, nullptr) && kept.is_object() &&
        kept.contains("granted") && kept["granted"].is_boolean())
        return kept["granted"].get<bool>();
    return std::nullopt;
}

// The options are not used: one yes or no covers every kind of notification.
void SandboxNotificationCenter::requestAuthorization(int, std::function<void(bool)> completion) {
    // Posts the result to the main queue, so a kept answer and a fresh one reach the game the same
    // way.
    auto answer = [completion](bool granted) {
        if (completion)
            main_queue().async([completion, granted] { completion(granted); });
    };
    if (std::optional<bool> kept = keptAnswer()) {
        answer(*kept);
        return;
    }
    fs::path folder = folder_;
    // Captures the folder and the completion by value, not the centre, because a button may be
    // pressed after this call has returned.
    auto keep = [folder, answer](bool granted) {
        std::string why;
        // A failed write is only logged: the game still gets the player's answer.
        if (!write_file_durably(folder / "authorization.json",
                                nlohmann::json{{"granted", granted}}.dump() + '\n', &why))
            log_plain("Notifications: cannot keep the player's answer: %s", why.c_str());
        answer(granted);
    };
    auto screen = std::make_shared<SystemScreen>(
        "notification-prompt",
        "\"" + application_display_name() + "\" Would Like to Send You Notifications",
        std::vector<ScreenButton>{{"dont-allow", [keep] { keep(false); }},
                                  {"allow", [keep] { keep(true); }}},
        "allow");
    if (!present_system_screen(app_, screen, answers_ ? *answers_ : device_screen_answers()))
        answer(false); // not asked: nothing is kept
}

std::string SandboxNotificationCenter::deliver(const nlohmann::json &payload, bool tap) {
    // Loaded once, so the null check and the calls below use the same pointer even if setDelegate
    // runs meanwhile.
    NotificationCenterDelegate *delegate = delegate_.load();
    if (!delegate)
        return "nobody receives notifications yet: the game has not set up messaging "
               "(qofb_m_init_service)";
    std::optional<bool> granted = keptAnswer();
    if (!granted)
        return "not shown: the player has not answered the notification prompt yet, and a "
               "device presents no notification before permission is granted";
    if (!*granted)
        return "not shown: the player did not allow notifications (dont-allow at the "
               "notification prompt; backend/push/authorization.json keeps the answer)";
    if (tap) {
        // The payload is copied into the completion, since the delegate may call it after deliver
        // has returned.
        delegate->didReceiveNotificationResponse(payload, [payload] {
            log_plain("Notification response handled");
            events::publish("push", "notifications", [&] {
                return nlohmann::json{{"event", "tapped"}, {"payload", payload}};
            });
        });
    } else {
        delegate->willPresentNotification(payload, [payload](int options) {
            // The options are bits: 5 is badge (1) plus alert (4), logged as badge 1, sound 0,
            // alert 1.
            log_plain("Notification presented with options %d (badge %d, sound %d, alert %d)",
                      options, (options & kNotifyBadge) ? 1 : 0, (options & kNotifySound) ? 1 : 0,
                      (options & kNotifyAlert) ? 1 : 0);
            events::publish("push", "notifications", [&] {
                return nlohmann::json{{"event", "presented"},
                                      {"payload", payload},
                                      {"badge", (options & kNotifyBadge) != 0},
                                      {"sound", (options & kNotifySound) != 0},
                                      {"alert", (options & kNotifyAlert) != 0}};
            });
        });
    }
    // Empty means the delegate was called, not that it has called its completion.
    return {};
}

fs::path notifications_folder(const fs::path &deviceFolder) {
    return deviceFolder / "backend" / "push";
}

SandboxNotificationCenter &sandbox_notification_center() {
    static SandboxNotificationCenter *centre =
        new SandboxNotificationCenter(notifications_folder(device_folder()), device_application());
    return *centre;
}

// The same object device control uses, so the delegate the game sets here is the one deliver
// finds.
NotificationCenter &device_notification_center() {
    return sandbox_notification_center();
}

} // namespace trel::platform

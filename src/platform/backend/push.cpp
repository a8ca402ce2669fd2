#include "platform/backend/push.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <system_error>

#include "platform/application/system_screen.hpp"
#include "platform/clock/device_clock.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/events/events.hpp"
#include "platform/network/network.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

std::string push_payload_problem(const std::string &text, nlohmann::json &payload) {
    if (text.size() > kMaxPushPayloadBytes)
        return "the payload is " + std::to_string(text.size()) +
               " bytes; the push service takes at most 4096";
    payload = nlohmann::json::parse(text, nullptr, false);
    if (payload.is_discarded())
        return "the payload is not JSON";
    if (!payload.is_object())
        return "the payload is not a JSON object";
    if (!payload.contains("aps") || !payload["aps"].is_object())
        return "the payload has no \"aps\" dictionary";
    return {};
}

SandboxMessaging::SandboxMessaging(fs::path folder, std::optional<std::string> pinned,
                                   DeviceClock *clock)
    : folder_(std::move(folder)), pinned_(std::move(pinned)),
      clock_(clock ? *clock : device_clock()) {
    networkObserver_ = add_device_network_observer([this](bool online) {
        std::lock_guard lock(mutex_);
        if (online && waitingForNetwork_) {
            waitingForNetwork_ = false;
            arm();
        }
    });
}

SandboxMessaging::~SandboxMessaging() {
    remove_device_network_observer(networkObserver_);
    std::lock_guard lock(mutex_);
    for (std::uint64_t id : fetches_)
        clock_.cancel(id);
}

void SandboxMessaging::enable() {
    std::lock_guard lock(mutex_);
    enabled_ = true;
}

void SandboxMessaging::setAutoInitEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    autoInit_ = enabled;
}

void SandboxMessaging::arm() {
    auto id = std::make_shared<std::uint64_t>(0);
    *id = clock_.after(
        0, [this, id] { fetch(id); }, "backend", "the push registration token's fetch");
    fetches_.insert(*id);
}

void SandboxMessaging::setDelegate(MessagingDelegate *delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
    if (!enabled_ || !autoInit_ || !delegate_)
        return;
    // A fetch still waiting for the network gives way to this one.
    waitingForNetwork_ = false;
    arm();
}

bool SandboxMessaging::waitingForNetwork() const {
    std::lock_guard lock(mutex_);
    return waitingForNetwork_;
}

void SandboxMessaging::fetch(const std::shared_ptr<std::uint64_t> &id) {
    MessagingDelegate *delegate;
    {
        std::lock_guard lock(mutex_);
        fetches_.erase(*id);
        if (!device_network_online())
            waitingForNetwork_ = true;
        delegate = delegate_;
    }
    if (!device_network_online()) {
        log_plain("Messaging: the registration token cannot be fetched: The Internet connection "
                  "appears to be offline. It is fetched when the device is online again.");
        events::publish("push", "backend", [] {
            return nlohmann::json{{"event", "token-failed"}, {"reason", "offline"}};
        });
        return;
    }
    std::string token = registrationTokenFor(deviceToken());
    if (delegate)
        delegate->didReceiveRegistrationToken(token);
}

std::string SandboxMessaging::deviceToken() {
    if (pinned_)
        return *pinned_;
    fs::path file = folder_ / "device_token";
    std::string token;
    if (std::ifstream in(file); in >> token && token.size() == 64)
        return token;
    std::random_device random;
    token.clear();
    for (int i = 0; i < 32; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", random() & 0xff);
        token += hex;
    }
    std::error_code ec;
    fs::create_directories(folder_, ec);
    std::ofstream(file) << token << '\n';
    return token;
}

std::optional<std::string> SandboxMessaging::knownDeviceToken() const {
    if (pinned_)
        return pinned_;
    std::string token;
    if (std::ifstream in(folder_ / "device_token"); in >> token && token.size() == 64)
        return token;
    return std::nullopt;
}

std::string SandboxMessaging::registrationTokenFor(const std::string &deviceToken) {
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016zx", std::hash<std::string>{}(deviceToken));
    return std::string(digest).substr(0, 11) + ":APA91b" + deviceToken;
}

SandboxNotificationCenter::SandboxNotificationCenter(fs::path folder, Application &app,
                                                     const ScreenAnswers *answers)
    : folder_(std::move(folder)), app_(app), answers_(answers) {}

void SandboxNotificationCenter::setDelegate(NotificationCenterDelegate *delegate) {
    delegate_.store(delegate);
}

std::optional<bool> SandboxNotificationCenter::keptAnswer() const {
    std::ifstream in(folder_ / "authorization.json");
    nlohmann::json kept = nlohmann::json::parse(in, nullptr, false);
    if (kept.is_object() && kept.contains("granted") && kept["granted"].is_boolean())
        return kept["granted"].get<bool>();
    return std::nullopt;
}

void SandboxNotificationCenter::requestAuthorization(int, std::function<void(bool)> completion) {
    auto answer = [completion](bool granted) {
        if (completion)
            main_queue().async([completion, granted] { completion(granted); });
    };
    if (std::optional<bool> kept = keptAnswer()) {
        answer(*kept);
        return;
    }
    fs::path folder = folder_;
    auto keep = [folder, answer](bool granted) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        std::ofstream(folder / "authorization.json")
            << nlohmann::json{{"granted", granted}} << '\n';
        answer(granted);
    };
    auto screen = std::make_shared<SystemScreen>(
        "notification-prompt", "trel would like to send you notifications",
        std::vector<ScreenButton>{{"dont-allow", [keep] { keep(false); }},
                                  {"allow", [keep] { keep(true); }}},
        "allow");
    if (!present_system_screen(app_, screen, answers_ ? *answers_ : device_screen_answers()))
        answer(false); // not asked: nothing is kept
}

std::string SandboxNotificationCenter::deliver(const nlohmann::json &payload, bool tap) {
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
        delegate->didReceiveNotificationResponse(payload, [payload] {
            log_plain("Notification response handled");
            events::publish("push", "backend", [&] {
                return nlohmann::json{{"event", "tapped"}, {"payload", payload}};
            });
        });
    } else {
        delegate->willPresentNotification(payload, [payload](int options) {
            log_plain("Notification presented with options %d (badge %d, sound %d, alert %d)",
                      options, (options & kNotifyBadge) ? 1 : 0, (options & kNotifySound) ? 1 : 0,
                      (options & kNotifyAlert) ? 1 : 0);
            events::publish("push", "backend", [&] {
                return nlohmann::json{{"event", "presented"},
                                      {"payload", payload},
                                      {"badge", (options & kNotifyBadge) != 0},
                                      {"sound", (options & kNotifySound) != 0},
                                      {"alert", (options & kNotifyAlert) != 0}};
            });
        });
    }
    return {};
}

} // namespace trel::platform

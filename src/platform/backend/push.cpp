/*
 * Checks push payloads and gives the sandbox device its push tokens. Setting a delegate, once
 * messaging is enabled and auto-init is on, arms a fetch on the device clock; the fetch finds or
 * makes the device token, derives the registration token from it and hands that to the delegate.
 * Offline, the fetch only marks itself as waiting, and the network observer arms a new one when
 * the device comes online. mutex_ guards the flags, the delegate and the set of pending fetches.
 */
#include "platform/backend/push.hpp"

#include <cstdio>
#include <functional>
#include <random>
#include <system_error>

#include "platform/clock/device_clock.hpp"
#include "platform/core/file_bytes.hpp"
#include "platform/core/file_sync.hpp"
#include "platform/core/log.hpp"
#include "platform/core/nesting.hpp"
#include "platform/device/json_text.hpp"
#include "platform/events/events.hpp"
#include "platform/network/network.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {
// The token a device folder keeps: its file's first word, when that is 64 characters long.
std::optional<std::string> kept_token(const fs::path &file) {
    std::optional<std::string> bytes = read_file_bytes(file);
    if (!bytes)
        return std::nullopt;
    constexpr const char *kSpace = " \t\r\n\v\f";
    std::size_t begin = bytes->find_first_not_of(kSpace);
    if (begin == std::string::npos)
        return std::nullopt;
    // Without whitespace after the word, find_first_of gives npos; npos - begin is still past the
    // end, so substr takes the rest of the file.
    std::string token = bytes->substr(begin, bytes->find_first_of(kSpace, begin) - begin);
    if (token.size() != 64)
        return std::nullopt;
    return token;
}
} // namespace

// Returns an empty string when the payload is acceptable. `payload` is filled before the later
// checks, so it may hold a parsed value even when a problem is returned.
std::string push_payload_problem(const std::string &text, nlohmann::json &payload) {
    if (text.size() > kMaxPushPayloadBytes)
        return "the payload is " + std::to_string(text.size()) +
               " bytes; the push service takes at most 4096";
    switch (read_json(text, payload)) {
    case JsonRead::too_deep:
        return "the payload is " + nesting_refusal();
    case JsonRead::not_json:
        return "the payload is not JSON";
    case JsonRead::parsed:
        break;
    }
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
    // Clearing the flag before arming makes one wait lead to one new fetch, however many online
    // notices follow.
    networkObserver_ = add_device_network_observer([this](bool online) {
        std::lock_guard lock(mutex_);
        if (online && waitingForNetwork_) {
            waitingForNetwork_ = false;
            arm();
        }
    });
}

SandboxMessaging::~SandboxMessaging() {
    // The observer goes first: a network change after the loop below could otherwise arm a fetch
    // that nothing cancels.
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

// Called with mutex_ held. The callback needs its own id, which is known only once `after`
// returns, so both share it through a pointer; fetch locks mutex_ before reading it, and so sees
// it already written.
void SandboxMessaging::arm() {
    auto id = std::make_shared<std::uint64_t>(0);
    *id = clock_.after(
        0, [this, id] { fetch(id); }, "backend", "the push registration token's fetch");
    fetches_.insert(*id);
}

// The only setter that starts a fetch: enable and setAutoInitEnabled just set flags, so they must
// come before it. A null delegate is stored and arms nothing.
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
        // Read when the fetch runs, not when it was armed, so the delegate set last gets the
        // token; it is called after the lock is released.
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
    if (std::optional<std::string> kept = kept_token(file))
        return *kept;
    std::random_device random;
    std::string token;
    // 32 random bytes at two hex digits each make the 64 characters that kept_token requires.
    for (int i = 0; i < 32; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", random() & 0xff);
        token += hex;
    }
    // Kept before it is handed out: a token lost to a power cut would make this device another.
    std::string why;
    if (!write_file_durably(file, token + '\n', &why))
        log_plain("Messaging: cannot keep the device's push token: %s", why.c_str());
    return token;
}

std::optional<std::string> SandboxMessaging::knownDeviceToken() const {
    if (pinned_)
        return pinned_;
    return kept_token(folder_ / "device_token");
}

// The first 11 of the hash's 16 hex digits, a 7-character separator, then the whole device token:
// 82 characters for a 64-character one.
std::string SandboxMessaging::registrationTokenFor(const std::string &deviceToken) {
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016zx", std::hash<std::string>{}(deviceToken));
    return std::string(digest).substr(0, 11) + ":APA91b" + deviceToken;
}

} // namespace trel::platform

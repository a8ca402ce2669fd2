// Push messaging on the sandbox. Its folder (<device>/backend/push/) keeps device_token (the
// device's push token, made once; the profile's "push.device_token" pins it). Pushes reach the
// game through the notification centre (platform/notifications/).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/backend/backend.hpp"

namespace trel::platform {

// A push payload as a simulator takes it: a JSON object of at most 4 KB with an "aps"
// dictionary. What is wrong with `text` ("" when nothing), and the object in `payload`.
inline constexpr std::size_t kMaxPushPayloadBytes = 4096;
std::string push_payload_problem(const std::string &text, nlohmann::json &payload);

class DeviceClock;

class SandboxMessaging final : public MessagingClient {
  public:
    // Its fetches run on `clock` (null: the device's).
    SandboxMessaging(std::filesystem::path folder, std::optional<std::string> pinnedDeviceToken,
                     DeviceClock *clock = nullptr);
    ~SandboxMessaging() override; // its fetches not yet run never run
    SandboxMessaging(const SandboxMessaging &) = delete;
    SandboxMessaging &operator=(const SandboxMessaging &) = delete;

    void enable();
    void setAutoInitEnabled(bool enabled) override;
    // With automatic initialisation on, each set-up fetches the registration token: a timer on
    // the device clock, due at once, reports it to the delegate on the main queue. While the
    // device is offline the token cannot be fetched: a line says so, and the token is fetched
    // again once the network is back (a later set-up takes the waiting fetch's place).
    void setDelegate(MessagingDelegate *delegate) override;
    // A fetch waits for the network.
    bool waitingForNetwork() const;

    // The device's push token (64 hex digits), made and kept on first use.
    std::string deviceToken();
    // The token if it is made (or pinned); never makes one.
    std::optional<std::string> knownDeviceToken() const;
    // The registration token the backend derives from it.
    static std::string registrationTokenFor(const std::string &deviceToken);

  private:
    // Under mutex_: one more fetch, armed on the clock.
    void arm();
    // `id` is read under the lock: arm() sets it after the clock has the timer.
    void fetch(const std::shared_ptr<std::uint64_t> &id);

    std::filesystem::path folder_;
    std::optional<std::string> pinned_;
    DeviceClock &clock_;
    mutable std::mutex mutex_;
    bool enabled_ = false, autoInit_ = false;
    bool waitingForNetwork_ = false;
    std::set<std::uint64_t> fetches_; // armed and not yet run
    MessagingDelegate *delegate_ = nullptr;
    int networkObserver_ = 0;
};

} // namespace trel::platform

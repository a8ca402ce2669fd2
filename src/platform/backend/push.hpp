// Push messaging on the sandbox. Its folder (<device>/backend/push/) keeps device_token (the
// device's push token, made once; the profile's "push.device_token" pins it). Pushes reach the
// game through the notification centre (platform/notifications/).
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/backend/backend.hpp"

namespace trel::platform {

// A push payload as a simulator takes it: a JSON object of at most 4 KB with an "aps"
// dictionary. What is wrong with `text` ("" when nothing), and the object in `payload`.
inline constexpr std::size_t kMaxPushPayloadBytes = 4096;
std::string push_payload_problem(const std::string &text, nlohmann::json &payload);

class SandboxMessaging final : public MessagingClient {
  public:
    SandboxMessaging(std::filesystem::path folder, std::optional<std::string> pinnedDeviceToken);
    ~SandboxMessaging() override; // joins its reporting thread
    SandboxMessaging(const SandboxMessaging &) = delete;
    SandboxMessaging &operator=(const SandboxMessaging &) = delete;

    void enable();
    void setAutoInitEnabled(bool enabled) override;
    // With automatic initialisation on, the registration token goes to the delegate from a
    // thread of the sandbox's own. While the device is offline the token cannot be fetched:
    // a line says so, and the token is reported once the network is back.
    void setDelegate(MessagingDelegate *delegate) override;

    // The device's push token (64 hex digits), made and kept on first use.
    std::string deviceToken();
    // The token if it is made (or pinned); never makes one.
    std::optional<std::string> knownDeviceToken() const;
    // The registration token the backend derives from it.
    static std::string registrationTokenFor(const std::string &deviceToken);

  private:
    void report(unsigned generation);

    std::filesystem::path folder_;
    std::optional<std::string> pinned_;
    std::mutex mutex_;
    std::condition_variable changed_; // the network, a newer set-up, or the end
    bool enabled_ = false, autoInit_ = false, ending_ = false;
    unsigned generation_ = 0; // set-ups so far; a report waiting for the network is for one
    MessagingDelegate *delegate_ = nullptr;
    int networkObserver_ = 0;
    std::thread reporter_;
};

} // namespace trel::platform

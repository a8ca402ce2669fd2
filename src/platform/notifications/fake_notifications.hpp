// A notification centre in memory for tests: what it was asked is recorded; every
// authorisation is granted at once, on the caller's thread.
#pragma once

#include <mutex>
#include <vector>

#include "platform/notifications/notifications.hpp"

namespace trel::platform {

class FakeNotificationCenter final : public NotificationCenter {
  public:
    bool isAvailable() const override;
    void setDelegate(NotificationCenterDelegate *delegate) override;
    void requestAuthorization(int options, std::function<void(bool)> completion) override;

    void setAvailable(bool available);
    NotificationCenterDelegate *delegate() const;
    std::vector<int> authorizationRequests() const; // the options of each

  private:
    mutable std::mutex mutex_;
    bool available_ = true;
    NotificationCenterDelegate *delegate_ = nullptr;
    std::vector<int> authorizations_;
};

} // namespace trel::platform

/*
 * Keeps the delegate, the availability flag and the options of each request under one mutex, so a
 * test may set and read them from different threads. Availability is only reported: a request is
 * recorded and granted even when it is false.
 */
#include "platform/notifications/fake_notifications.hpp"

namespace trel::platform {

bool FakeNotificationCenter::isAvailable() const {
    std::lock_guard lock(mutex_);
    return available_;
}

void FakeNotificationCenter::setDelegate(NotificationCenterDelegate *delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

void FakeNotificationCenter::requestAuthorization(int options,
                                                  std::function<void(bool)> completion) {
    {
        // The lock ends with this block, before the completion runs: a completion that calls back
        // into this object would otherwise deadlock on the mutex.
        std::lock_guard lock(mutex_);
        authorizations_.push_back(options);
    }
    if (completion)
        completion(true);
}

void FakeNotificationCenter::setAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

NotificationCenterDelegate *FakeNotificationCenter::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

std::vector<int> FakeNotificationCenter::authorizationRequests() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
}

} // namespace trel::platform

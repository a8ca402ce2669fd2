// Universal links: the service makes itself the application's delegate and keeps the last
// link whose text holds the scripts' filter, with the second it arrived.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/application/application.hpp"
#include "services/common/text.hpp"

namespace trel {

class QoDeepLink : public platform::ApplicationDelegate,
                   public std::enable_shared_from_this<QoDeepLink> {
  public:
    static constexpr const char *kContinueSignature =
        "-[QoDeepLink application:continueUserActivity:restorationHandler:]";

    // Made once over the process's application object, never destroyed.
    static QoDeepLink &shared();
    // A private instance, for tests. Use through a shared_ptr: it hands itself to `app`.
    static std::shared_ptr<QoDeepLink> make(platform::Application &app);

    // Sets available, keeps the application's delegate and takes its place.
    bool initialize();
    void shutdown() { available_ = false; }
    bool getStatus() const { return available_; }
    // A null or non-UTF-8 filter is no filter: every link is accepted.
    void setUrlFilter(const char *filter);
    // The last accepted link's text, valid until the next call; "" before one.
    const char *getDeepLink();
    int getDeepLinkEpoch() const { return lastDeepLinkEpoch_; }

    // The application delegate that was installed before this service.
    std::shared_ptr<platform::ApplicationDelegate> delegate() const;

    bool continueUserActivity(platform::Application &app, const platform::UserActivity &activity,
                              const std::function<void()> &restorationHandler) override;

  private:
    explicit QoDeepLink(platform::Application &app) : app_(app) {}

    std::string filter() const;

    platform::Application &app_;
    // Main thread only. After a second initialise the saved delegate is the service itself,
    // kept as a flag rather than a reference to itself, which would never be let go.
    std::shared_ptr<platform::ApplicationDelegate> delegate_;
    bool delegateIsSelf_ = false;
    std::atomic<bool> available_{false};
    mutable std::mutex mutex_; // over the two texts
    std::string filter_;
    std::string lastDeepLink_;
    std::atomic<int> lastDeepLinkEpoch_{0};
    ReturnedText returned_;
};

} // namespace trel

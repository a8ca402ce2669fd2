// The app-services backend for the scripts: analytics, the crash log, push messaging, remote
// configuration and dynamic links, over the backend's clients. The clients are configured
// once for the process by whichever initialisation comes first.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/application/application.hpp"
#include "platform/backend/backend.hpp"
#include "platform/notifications/notifications.hpp"
#include "services/common/params.hpp"
#include "services/common/text.hpp"
#include "services/qorequest/QoRequestManager.hpp"

namespace trel {

// It is the push-messaging client's delegate and the notification centre's.
class QoFirebase : public platform::MessagingDelegate, public platform::NotificationCenterDelegate {
  public:
    // Its presence, whatever its value, makes the minimum fetch interval 0 seconds.
    static constexpr const char *kDebugParam = "firebase_rc_debug_on";
    static constexpr const char *kCrashExceptionName = "QoFBALogAndCrash";

    QoFirebase(platform::BackendClients clients, platform::NotificationCenter &notifications,
               QoRequestManager &registry, platform::Application &app);
    QoFirebase(const QoFirebase &) = delete;
    QoFirebase &operator=(const QoFirebase &) = delete;

    // The device's sandbox clients and notification centre, and the shared registry.
    static QoFirebase &shared();

    // The C functions' work, texts as the scripts pass them (null or not UTF-8 allowed).
    // Main thread.
    bool initialize();
    void setServiceParam(const char *key, const char *value);
    void crSetCollection(bool enabled);
    bool aInitService();
    void aLogAnalyticsEvent(const char *name, const char *paramKey, const char *paramValue);
    // Puts the message in the crash log, then raises "QoFBALogAndCrash" with the message as
    // its reason. The exception is meant to be left uncaught: it ends the process, and the
    // crash reporter writes its report first.
    [[noreturn]] void aLogAndCrash(const char *message);
    bool mInitService();
    // The last token: "" before the first report, null after a report without one.
    const char *mGetMessagingToken();
    bool rcInitService();
    int rcCreateRequestSyncRemoteConfig();
    // Null before rcInitService; texts valid until the next text this service returns.
    const char *rcGetRemoteConfigKeys();
    const char *rcGetRemoteConfigString(const char *key);
    bool dlInitService();
    bool dlCheckLink(const char *url);
    const char *dlGetDeepLink();

    bool inited() const { return inited_.load(); }
    const ServiceParams &params() const { return dParams_; }

    // Delegate callbacks, on whatever thread the platform calls them.
    void didReceiveRegistrationToken(const std::optional<std::string> &token) override;
    void willPresentNotification(const nlohmann::json &userInfo,
                                 std::function<void(int)> completion) override;
    void didReceiveNotificationResponse(const nlohmann::json &userInfo,
                                        std::function<void()> completion) override;

  private:
    void initRemoteConfig();
    void initMessaging();

    platform::BackendClients clients_;
    platform::NotificationCenter &notifications_;
    QoRequestManager &registry_;
    platform::Application &app_;

    ServiceParams dParams_;
    std::atomic<bool> inited_{false};
    platform::RemoteConfigClient *remoteConfig_ = nullptr; // main thread only

    mutable std::mutex tokenMutex_;
    std::optional<std::string> fcmToken_ = std::string();

    mutable std::mutex linkMutex_;
    std::optional<std::string> lastDynamicLink_;

    ReturnedText returned_;
};

} // namespace trel

// Privacy consent: starts the consent SDK's operations, turns their outcomes into requests of
// the shared registry and maps the SDK's status to the numbers the scripts use. The decision
// itself is stored by the SDK.
//
// The SDK calls its completion handlers on the main thread (the sandbox through the main
// queue); a handler finishes the request object it holds, never walking the registry.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/application/application.hpp"
#include "platform/consent/consent.hpp"
#include "services/common/params.hpp"
#include "services/qorequest/QoRequestManager.hpp"

namespace trel {

class QoGump {
  public:
    QoGump(platform::ConsentSdk &sdk, platform::Application &app, QoRequestManager &registry);
    QoGump(const QoGump &) = delete;
    QoGump &operator=(const QoGump &) = delete;

    // The device's SDK, the application object and the shared registry.
    static QoGump &shared();

    // The C functions' work; main thread. Texts as the scripts pass them (null allowed).
    void setServiceParam(const char *key, const char *value);
    bool initService();
    int getConsentStatus();
    int createRequestSyncConsentStatus();
    int createRequestShowConsentForm();
    int createRequestShowConsentOptions();
    void resetConsentStatus();
    void addConsentTestDevice(const char *identifier);
    void addConsentTestGeography(const char *geography);

    // The request parameters an update passes now: none when both test settings are empty.
    std::optional<platform::ConsentRequestParameters> requestParameters() const;
    // The debug geography of a test geography text; nothing for any other text.
    static std::optional<platform::DebugGeography> debugGeography(const std::string &text);

    bool inited() const { return inited_.load(); }
    const ServiceParams &params() const { return dParams_; }
    std::string testDeviceId() const { return *testDeviceId_.load(); }
    std::string testGeography() const { return *testGeography_.load(); }

  private:
    using Text = std::shared_ptr<const std::string>;
    std::shared_ptr<platform::ViewController> rootViewController() const;

    platform::ConsentSdk &sdk_;
    platform::Application &app_;
    QoRequestManager &registry_;

    std::atomic<bool> inited_{false};
    ServiceParams dParams_;
    std::atomic<Text> testDeviceId_;
    std::atomic<Text> testGeography_;
};

} // namespace trel

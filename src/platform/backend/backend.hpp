// The app-services backend's clients, as the game's service uses them: core configuration,
// analytics, the crash reporter, remote configuration and the dynamic-link resolver. Each is
// an interface shaped by the few operations the service makes; the sandbox implementations
// keep their state under <device folder>/backend/, and fakes stand in for them in tests.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trel::platform {

// The application's default backend configuration, from the bundle's property list.
struct BackendOptions {
    std::string googleAppId;
    std::string projectId;
    std::string apiKey; // a setting of the file, never built in
    std::string bundleId;
    std::string gcmSenderId;
};

// Configures every client once, from the application's default configuration. It comes
// before any other client operation; a client that was not configured does nothing.
class BackendCore {
  public:
    virtual ~BackendCore() = default;
    virtual void configure() = 0;
};

class AnalyticsClient {
  public:
    virtual ~AnalyticsClient() = default;
    // Any thread; returns at once.
    virtual void logEvent(std::string_view name,
                          const std::optional<std::map<std::string, std::string>> &parameters) = 0;
};

// An exception raised on purpose to end the process (the platform's named exception): its
// name, and its reason as what(). Left uncaught, the crash reporter reports it.
class RaisedException : public std::runtime_error {
  public:
    RaisedException(std::string name, const std::string &reason)
        : std::runtime_error(reason), name_(std::move(name)) {}
    const std::string &name() const { return name_; }

  private:
    std::string name_;
};

class CrashReporter {
  public:
    virtual ~CrashReporter() = default;
    virtual bool isCrashlyticsCollectionEnabled() const = 0;
    virtual void setCrashlyticsCollectionEnabled(bool enabled) = 0;
    virtual void sendUnsentReports() = 0;
    // A line for the log that goes with the next report.
    virtual void log(std::string_view line) = 0;
};

struct RemoteConfigSettings {
    // The real client's default: twelve hours.
    double minimumFetchInterval = 43200.0;
};

enum class RemoteConfigFetchStatus { noFetchYet, success, failure, throttled };

class RemoteConfigClient {
  public:
    using FetchCompletion = std::function<void(RemoteConfigFetchStatus, const std::string &error)>;
    using ActivateCompletion = std::function<void(bool changed, const std::string &error)>;

    virtual ~RemoteConfigClient() = default;
    virtual void setConfigSettings(const RemoteConfigSettings &settings) = 0;
    virtual RemoteConfigSettings configSettings() const = 0;
    // The completion runs on a thread of the client's own.
    virtual void fetch(FetchCompletion completion) = 0;
    virtual void activate(ActivateCompletion completion) = 0;
    // The active keys; nothing when the client cannot say.
    virtual std::optional<std::vector<std::string>> allKeys() const = 0;
    // The active value's text; "" for a key the configuration does not know.
    virtual std::string configValue(std::string_view key) const = 0;
};

struct DynamicLink {
    std::optional<std::string> url; // the target
};

class DynamicLinkResolver {
  public:
    virtual ~DynamicLinkResolver() = default;
    virtual std::optional<DynamicLink> dynamicLinkFromCustomSchemeURL(std::string_view url) = 0;
};

class MessagingDelegate {
  public:
    virtual ~MessagingDelegate() = default;
    // A new registration token, or a report without one; on a thread of the client's own.
    virtual void didReceiveRegistrationToken(const std::optional<std::string> &token) = 0;
};

class MessagingClient {
  public:
    virtual ~MessagingClient() = default;
    virtual void setAutoInitEnabled(bool enabled) = 0;
    virtual void setDelegate(MessagingDelegate *delegate) = 0;
};

// The clients one service instance uses.
struct BackendClients {
    BackendCore &core;
    AnalyticsClient &analytics;
    CrashReporter &crash;
    RemoteConfigClient &remoteConfig;
    DynamicLinkResolver &links;
    MessagingClient &messaging;
};

// The device's sandbox clients: made once, never destroyed.
BackendClients device_backend();

} // namespace trel::platform

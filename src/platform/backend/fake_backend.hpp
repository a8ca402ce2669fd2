// Every backend client in memory for tests: calls are recorded, fetch completions wait until
// the test fires them.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/backend/backend.hpp"

namespace trel::platform {

// One object plays all the backend roles over one shared state, so a test can drive the code
// through the interfaces and inspect the result through the same instance. The mutex member makes
// it neither copyable nor movable.
class FakeBackend final : public BackendCore,
                          public AnalyticsClient,
                          public CrashReporter,
                          public RemoteConfigClient,
                          public DynamicLinkResolver,
                          public MessagingClient {
  public:
    struct Event {
        std::string name;
        std::optional<std::map<std::string, std::string>> parameters;
    };

    // The same object is given for each of the six clients, so a call through one shows in the
    // counters and records read here.
    BackendClients clients() { return {*this, *this, *this, *this, *this, *this}; }

    void configure() override;
    void logEvent(std::string_view name,
                  const std::optional<std::map<std::string, std::string>> &parameters) override;
    bool isCrashlyticsCollectionEnabled() const override;
    void setCrashlyticsCollectionEnabled(bool enabled) override;
    void sendUnsentReports() override;
    void log(std::string_view line) override;
    void setConfigSettings(const RemoteConfigSettings &settings) override;
    RemoteConfigSettings configSettings() const override;
    void fetch(FetchCompletion completion) override;
    void activate(ActivateCompletion completion) override;
    std::optional<std::vector<std::string>> allKeys() const override;
    std::string configValue(std::string_view key) const override;
    std::optional<DynamicLink> dynamicLinkFromCustomSchemeURL(std::string_view url) override;

    void setAutoInitEnabled(bool enabled) override;
    void setDelegate(MessagingDelegate *delegate) override;

    // Messaging, under the test's control.
    MessagingDelegate *messagingDelegate() const;
    bool autoInitEnabled() const;

    // Answers the oldest waiting fetch on the calling thread; false when none waits.
    bool completeFetch(RemoteConfigFetchStatus status, const std::string &error = {});
    std::size_t waitingFetches() const;

    // What the test sets up.
    void setKeys(std::optional<std::vector<std::string>> keys);
    void setValue(const std::string &key, const std::string &value);
    void setLink(const std::string &url, std::optional<DynamicLink> link);

    // What the clients were asked.
    int configureCount() const;
    int sendCount() const;
    int setSettingsCount() const;
    int activateCount() const;
    std::vector<Event> events() const;
    std::vector<std::string> crashLog() const;

  private:
    // Guards all the members below; mutable so that the const getters can lock it too.
    mutable std::mutex mutex_;
    int configures_ = 0, sends_ = 0, setSettings_ = 0, activates_ = 0;
    bool collection_ = true;
    RemoteConfigSettings settings_;
    // Completions not yet answered, oldest at the front; completeFetch takes from there and fetch
    // adds at the back.
    std::deque<FetchCompletion> fetches_;
    // Starts as an empty list, which is not the same answer as no list; setKeys with nullopt gives
    // the latter.
    std::optional<std::vector<std::string>> keys_ = std::vector<std::string>{};
    // std::less<> lets find take a string_view key without building a std::string for each lookup.
    std::map<std::string, std::string, std::less<>> values_;
    // A null entry answers like a URL that was never set: no link.
    std::map<std::string, std::optional<DynamicLink>, std::less<>> links_;
    std::vector<Event> events_;
    std::vector<std::string> crashLog_;
    bool autoInit_ = false;
    // Not owned; null until setDelegate is called.
    MessagingDelegate *messagingDelegate_ = nullptr;
};

} // namespace trel::platform

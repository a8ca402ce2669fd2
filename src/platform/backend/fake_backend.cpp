/*
 * Answers six backend interfaces from memory: calls are counted or stored, and queries return what
 * was set up beforehand. Each method here takes the one mutex_, so the test and the code it drives
 * may run on different threads. Completions run with that mutex released: activate answers at
 * once, while fetch only queues its completion until completeFetch runs it.
 */
#include "platform/backend/fake_backend.hpp"

namespace trel::platform {

void FakeBackend::configure() {
    std::lock_guard lock(mutex_);
    ++configures_;
}

// Absent parameters are recorded as absent, not as an empty map, so a test can tell the two apart.
void FakeBackend::logEvent(std::string_view name,
                           const std::optional<std::map<std::string, std::string>> &parameters) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), parameters});
}

bool FakeBackend::isCrashlyticsCollectionEnabled() const {
    std::lock_guard lock(mutex_);
    return collection_;
}

void FakeBackend::setCrashlyticsCollectionEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    collection_ = enabled;
}

void FakeBackend::sendUnsentReports() {
    std::lock_guard lock(mutex_);
    ++sends_;
}

void FakeBackend::log(std::string_view line) {
    std::lock_guard lock(mutex_);
    crashLog_.emplace_back(line);
}

void FakeBackend::setConfigSettings(const RemoteConfigSettings &settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
    ++setSettings_;
}

RemoteConfigSettings FakeBackend::configSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void FakeBackend::fetch(FetchCompletion completion) {
    std::lock_guard lock(mutex_);
    fetches_.push_back(std::move(completion));
}

// Reports success on the calling thread, before returning; a null completion is counted but not
// called.
void FakeBackend::activate(ActivateCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        ++activates_;
    }
    if (completion)
        completion(true, {});
}

std::optional<std::vector<std::string>> FakeBackend::allKeys() const {
    std::lock_guard lock(mutex_);
    return keys_;
}

// A key never set gives an empty string, as does one set to an empty string. keys_ is not
// consulted, so a value can be read for a key that allKeys does not list.
std::string FakeBackend::configValue(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

std::optional<DynamicLink> FakeBackend::dynamicLinkFromCustomSchemeURL(std::string_view url) {
    std::lock_guard lock(mutex_);
    auto it = links_.find(url);
    return it == links_.end() ? std::nullopt : it->second;
}

// Goes in the order of the fetch calls: with A and B waiting, the first call runs A and leaves
// waitingFetches at 1.
bool FakeBackend::completeFetch(RemoteConfigFetchStatus status, const std::string &error) {
    FetchCompletion completion;
    {
        std::lock_guard lock(mutex_);
        if (fetches_.empty())
            return false;
        // Moved out and popped under the lock but run after it: a completion that calls fetch
        // again would otherwise lock a non-recursive mutex twice.
        completion = std::move(fetches_.front());
        fetches_.pop_front();
    }
    completion(status, error);
    return true;
}

std::size_t FakeBackend::waitingFetches() const {
    std::lock_guard lock(mutex_);
    return fetches_.size();
}

void FakeBackend::setKeys(std::optional<std::vector<std::string>> keys) {
    std::lock_guard lock(mutex_);
    keys_ = std::move(keys);
}

void FakeBackend::setValue(const std::string &key, const std::string &value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
}

void FakeBackend::setLink(const std::string &url, std::optional<DynamicLink> link) {
    std::lock_guard lock(mutex_);
    links_[url] = std::move(link);
}

int FakeBackend::configureCount() const {
    std::lock_guard lock(mutex_);
    return configures_;
}

int FakeBackend::sendCount() const {
    std::lock_guard lock(mutex_);
    return sends_;
}

int FakeBackend::setSettingsCount() const {
    std::lock_guard lock(mutex_);
    return setSettings_;
}

int FakeBackend::activateCount() const {
    std::lock_guard lock(mutex_);
    return activates_;
}

std::vector<FakeBackend::Event> FakeBackend::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> FakeBackend::crashLog() const {
    std::lock_guard lock(mutex_);
    return crashLog_;
}

void FakeBackend::setAutoInitEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    autoInit_ = enabled;
}

// Only keeps the pointer: no token is fetched or delivered, so a test calls the delegate itself
// through messagingDelegate.
void FakeBackend::setDelegate(MessagingDelegate *delegate) {
    std::lock_guard lock(mutex_);
    messagingDelegate_ = delegate;
}

MessagingDelegate *FakeBackend::messagingDelegate() const {
    std::lock_guard lock(mutex_);
    return messagingDelegate_;
}

bool FakeBackend::autoInitEnabled() const {
    std::lock_guard lock(mutex_);
    return autoInit_;
}

} // namespace trel::platform

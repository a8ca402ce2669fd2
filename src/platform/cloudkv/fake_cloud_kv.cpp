#include "platform/cloudkv/fake_cloud_kv.hpp"

namespace trel::platform {

bool FakeCloudKeyValueStore::synchronize() {
    syncCount_.fetch_add(1);
    return syncResult_.load();
}

bool FakeCloudKeyValueStore::put(std::string_view key, std::optional<CloudValue> value) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    const CloudValue *before = it == entries_.end() ? nullptr : &it->second;
    if (!value) {
        if (before) {
            usage_.remove(key, *before);
            entries_.erase(it);
        }
        return true;
    }
    if (!usage_.allows(key, before, &*value, limits_))
        return false;
    if (before) {
        usage_.remove(key, *before);
        it->second = std::move(*value);
        usage_.add(key, it->second);
    } else {
        usage_.add(key, *value);
        entries_.emplace(std::string(key), std::move(*value));
    }
    return true;
}

bool FakeCloudKeyValueStore::setString(std::string_view key, std::string_view value) {
    return put(key, CloudValue::string(value));
}

bool FakeCloudKeyValueStore::setObject(std::string_view key, plist_t value) {
    std::optional<CloudValue> v = CloudValue::from_plist(value);
    return v && put(key, std::move(v));
}

void FakeCloudKeyValueStore::removeObjectForKey(std::string_view key) {
    put(key, std::nullopt);
}

// The hook runs outside the lock, so it may block or call back into the store.
void FakeCloudKeyValueStore::runReadHook(std::string_view key) const {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = readHook_;
    }
    if (hook)
        hook(key);
}

std::optional<std::string> FakeCloudKeyValueStore::stringForKey(std::string_view key) const {
    runReadHook(key);
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.kind != CloudValue::Kind::String)
        return std::nullopt;
    return it->second.bytes;
}

Plist FakeCloudKeyValueStore::objectForKey(std::string_view key) const {
    runReadHook(key);
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.to_plist();
}

CloudSnapshot FakeCloudKeyValueStore::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    CloudSnapshot out;
    out.reserve(entries_.size());
    for (const auto &[key, value] : entries_)
        out.emplace_back(key, value.to_plist());
    return out;
}

std::uint64_t FakeCloudKeyValueStore::addObserver(CloudChangeObserver observer) {
    std::lock_guard lock(observersMutex_);
    std::uint64_t token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void FakeCloudKeyValueStore::removeObserver(std::uint64_t token) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(token);
}

void FakeCloudKeyValueStore::postExternalChange(const CloudExternalChange &change) {
    std::lock_guard lock(observersMutex_);
    for (auto &[token, observer] : observers_)
        observer(change);
}

std::size_t FakeCloudKeyValueStore::observerCount() const {
    std::lock_guard lock(observersMutex_);
    return observers_.size();
}

void FakeCloudKeyValueStore::setReadHook(std::function<void(std::string_view key)> hook) {
    std::lock_guard lock(mutex_);
    readHook_ = std::move(hook);
}

std::optional<std::string> FakeCloudKeyValueStore::deviceNote(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = notes_.find(name);
    if (it == notes_.end())
        return std::nullopt;
    return it->second;
}

bool FakeCloudKeyValueStore::setDeviceNote(std::string_view name, std::string_view value) {
    std::lock_guard lock(mutex_);
    notes_[std::string(name)] = std::string(value);
    return true;
}

std::size_t FakeCloudKeyValueStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

CloudUsage FakeCloudKeyValueStore::usage() const {
    std::lock_guard lock(mutex_);
    return usage_;
}

std::optional<std::string> FakeCloudSource::ubiquityIdentityToken() {
    std::lock_guard lock(mutex_);
    return token_;
}

void FakeCloudSource::setToken(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

} // namespace trel::platform

/*
 * Keeps cloud entries and device notes in memory and lets a test decide what synchronisation
 * answers and when observers hear of a change. One mutex guards the entries, the notes and the
 * read hook, while the synchronisation result and count are atomics. Posting a change does not
 * alter the entries, so a test that wants both stores the value first and then posts.
 */
#include "platform/cloudkv/fake_cloud_kv.hpp"

namespace trel::platform {

bool FakeCloudKeyValueStore::synchronize() {
    // Calls are counted whether the preset answer is true or false; nothing is exchanged and no
    // observer is told.
    syncCount_.fetch_add(1);
    return syncResult_.load();
}

bool FakeCloudKeyValueStore::put(std::string_view key, std::optional<CloudValue> value) {
    std::lock_guard lock(mutex_);
    // A refused value leaves the entry as it was. A removal carries no value and skips the limits.
    if (value && !entries_.allows(key, *value, limits_))
        return false;
    entries_.put(key, std::move(value));
    return true;
}

// The hook runs outside the lock, so it may block or call back into the store.
void FakeCloudKeyValueStore::runReadHook(std::string_view key) const {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(mutex_);
        // The hook is copied so that setReadHook can replace it while this call still runs the old
        // one.
        hook = readHook_;
    }
    if (hook)
        hook(key);
}

std::optional<std::string> FakeCloudKeyValueStore::stringForKey(std::string_view key) const {
    // The hook comes before the lock because mutex_ is not recursive: a hook that writes to the
    // store would otherwise block itself. What it writes is seen by this read.
    runReadHook(key);
    std::lock_guard lock(mutex_);
    return entries_.stringFor(key);
}

Plist FakeCloudKeyValueStore::objectForKey(std::string_view key) const {
    runReadHook(key);
    std::lock_guard lock(mutex_);
    const CloudValue *value = entries_.find(key);
    // The pointer leads into entries_, so the conversion must finish while the lock is held.
    return value ? value->to_plist() : nullptr;
}

CloudSnapshot FakeCloudKeyValueStore::dictionaryRepresentation() const {
    std::vector<std::pair<std::string, CloudValue>> copy;
    {
        std::lock_guard lock(mutex_);
        // Only the copy is made under the lock; the snapshot is built from it afterwards.
        copy = entries_.all();
    }
    return cloud_snapshot(std::move(copy));
}

std::uint64_t FakeCloudKeyValueStore::addObserver(CloudChangeObserver observer) {
    return observers_.add(std::move(observer));
}

void FakeCloudKeyValueStore::removeObserver(std::uint64_t token) {
    observers_.remove(token);
}

void FakeCloudKeyValueStore::postExternalChange(const CloudExternalChange &change) {
    // mutex_ is not held here, so an observer may read or write the store.
    observers_.notify(change);
}

std::size_t FakeCloudKeyValueStore::observerCount() const {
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
    // A second note under the same name replaces the first.
    notes_[std::string(name)] = std::string(value);
    return true;
}

std::size_t FakeCloudKeyValueStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

CloudUsage FakeCloudKeyValueStore::usage() const {
    std::lock_guard lock(mutex_);
    return entries_.usage();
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

// A memory-only cloud store for tests: the same limits and typed values as the real one,
// with synchronisation results, notifications and read hooks under the test's control.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "platform/cloudkv/cloud_kv.hpp"
#include "platform/cloudkv/cloud_kv_parts.hpp"

namespace trel::platform {

class FakeCloudKeyValueStore : public CloudKeyValueStore {
  public:
    explicit FakeCloudKeyValueStore(CloudLimits limits = {}) : limits_(limits) {}

    bool synchronize() override;
    std::optional<std::string> stringForKey(std::string_view key) const override;
    Plist objectForKey(std::string_view key) const override;
    CloudSnapshot dictionaryRepresentation() const override;
    std::uint64_t addObserver(CloudChangeObserver observer) override;
    void removeObserver(std::uint64_t token) override;
    std::optional<std::string> deviceNote(std::string_view name) const override;
    bool setDeviceNote(std::string_view name, std::string_view value) override;

    // What synchronize() answers from now on (true at first).
    void setSynchronizeResult(bool ok) { syncResult_.store(ok); }
    int synchronizeCount() const { return syncCount_.load(); }
    // Posts the external-change notification on the calling thread.
    void postExternalChange(const CloudExternalChange &change);
    std::size_t observerCount() const;
    // Called with the key on every stringForKey/objectForKey, before the value is read.
    void setReadHook(std::function<void(std::string_view key)> hook);

    std::size_t size() const;
    CloudUsage usage() const;

  private:
    bool put(std::string_view key, std::optional<CloudValue> value) override;
    void runReadHook(std::string_view key) const;

    const CloudLimits limits_;
    mutable std::mutex mutex_;
    CloudEntries entries_;
    std::map<std::string, std::string, std::less<>> notes_;
    std::function<void(std::string_view)> readHook_;
    CloudObservers observers_;

    std::atomic<bool> syncResult_{true};
    std::atomic<int> syncCount_{0};
};

class FakeCloudSource : public CloudKeyValueSource {
  public:
    // No token: no account. A null store: the store cannot be had.
    FakeCloudSource(std::optional<std::string> token, CloudKeyValueStore *store)
        : token_(std::move(token)), store_(store) {}

    std::optional<std::string> ubiquityIdentityToken() override;
    CloudKeyValueStore *defaultStore() override { return store_.load(); }

    void setToken(std::optional<std::string> token);
    void setStore(CloudKeyValueStore *store) { store_.store(store); }

  private:
    std::mutex mutex_;
    std::optional<std::string> token_;
    std::atomic<CloudKeyValueStore *> store_;
};

} // namespace trel::platform

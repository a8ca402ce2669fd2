// What every backend of the cloud key-value store keeps the same way: the platform's limits,
// the entries of a copy with their quota, the observers of the external-change notification and
// the thread that delivers it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cloudkv/cloud_kv.hpp"

namespace trel::platform {

// The platform store's limits. A write that would break one is not applied.
struct CloudLimits {
    std::size_t maxKeys = 1024;
    std::size_t maxTotalBytes = 1024 * 1024; // keys and values together
    std::size_t maxKeyBytes = 64;            // UTF-8 bytes
    std::size_t maxValueBytes = 1024 * 1024;
};

// Keys: 1 to maxKeyBytes bytes of UTF-8 without NUL, for every writer (the game's pushes, a
// write as another device, the account's copy). A key that is not usable names no entry.
bool cloud_key_usable(std::string_view key, const CloudLimits &limits);
// Why a key is not usable ("the slot name must be ..."); "" when it is.
std::string cloud_key_refusal(std::string_view key, const CloudLimits &limits);

// Quota bookkeeping over a set of entries: what the set holds now, and whether replacing
// (or removing, with no value) one entry keeps it within the limits.
struct CloudUsage {
    std::size_t keys = 0;
    std::size_t bytes = 0;

    void add(std::string_view key, const CloudValue &value);
    void remove(std::string_view key, const CloudValue &value);
    // `before` is the entry's current value, if any; `after` the new one, if any.
    bool allows(std::string_view key, const CloudValue *before, const CloudValue *after,
                const CloudLimits &limits) const;
    // Why the write is refused ("the slot name must be ...", "the text is N bytes, over ...",
    // "the store is full: ..."); "" when allows() would take it.
    std::string refusal(std::string_view key, const CloudValue *before, const CloudValue *after,
                        const CloudLimits &limits) const;
};

// The one line that says the cloud refused a write: `slot "KEY" refused: WHY` (the key quoted
// as JSON and cut at 80 bytes, so an oversized or odd key stays one short line).
std::string cloud_refusal_line(std::string_view key, const std::string &why);

// The entries of one copy of a store, with what they count against the limits. Not locked:
// its owner guards it.
class CloudEntries {
  public:
    // The entry's value; null when there is none.
    const CloudValue *find(std::string_view key) const;
    // Whether storing `value` under `key` keeps the copy within the limits.
    bool allows(std::string_view key, const CloudValue &value, const CloudLimits &limits) const;
    // Why it would not (CloudUsage::refusal); "" when it would.
    std::string refusal(std::string_view key, const CloudValue &value,
                        const CloudLimits &limits) const;
    // Replaces the entry, or removes it with no value; the usage follows.
    void put(std::string_view key, std::optional<CloudValue> value);

    // The value when it is a string.
    std::optional<std::string> stringFor(std::string_view key) const;
    // Every entry, ordered by key.
    std::vector<std::pair<std::string, CloudValue>> all() const;
    std::size_t size() const { return entries_.size(); }
    const CloudUsage &usage() const { return usage_; }

  private:
    std::map<std::string, CloudValue, std::less<>> entries_;
    CloudUsage usage_;
};

// Entries as a snapshot, the values turned into property-list nodes.
CloudSnapshot cloud_snapshot(std::vector<std::pair<std::string, CloudValue>> entries);

// The observers of a store's external-change notification.
class CloudObservers {
  public:
    std::uint64_t add(CloudChangeObserver observer);
    // Returns when no call of that observer is running any more.
    void remove(std::uint64_t token);
    // Calls each registration once, on the calling thread. An observer must not add or remove
    // observers itself; one that throws does not keep the others from hearing of the change.
    void notify(const CloudExternalChange &change);
    std::size_t size() const;

  private:
    mutable std::mutex mutex_; // held while observers run
    std::map<std::uint64_t, CloudChangeObserver> observers_;
    std::uint64_t nextToken_ = 1;
};

// Delivers posted notifications to the observers from a thread of its own, in the order
// they were posted. What is still undelivered when it goes is dropped.
class CloudNotificationThread {
  public:
    explicit CloudNotificationThread(CloudObservers &observers);
    ~CloudNotificationThread();
    CloudNotificationThread(const CloudNotificationThread &) = delete;
    CloudNotificationThread &operator=(const CloudNotificationThread &) = delete;

    void post(CloudExternalChange change);
    // Blocks until every notification posted so far has been delivered. Not from an observer.
    void flush();
    // Notifications posted and not yet delivered, the one being delivered included.
    std::size_t pending();

  private:
    void run();

    CloudObservers &observers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<CloudExternalChange> outbox_;
    bool delivering_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace trel::platform

// The per-user cloud key-value store, as the cloud-save service needs it: an identity token
// that says whether a cloud account is there, the process's one default store, and on the
// store typed values, synchronisation with the account and the external-change notification.
//
// Backends: SqliteCloudKeyValueStore (an account folder shared by device folders, like
// devices sharing one account) and FakeCloudKeyValueStore (memory only, for tests). What
// every backend keeps the same way (entries and their quota, observers, the notification
// thread) lives here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/plist/plist_xml.hpp"

namespace trel::platform {

// The platform store's limits. A write that would break one is not applied.
struct CloudLimits {
    std::size_t maxKeys = 1024;
    std::size_t maxTotalBytes = 1024 * 1024; // keys and values together
    std::size_t maxKeyBytes = 64;            // UTF-8 bytes
    std::size_t maxValueBytes = 1024 * 1024;
};

// Why values changed from outside the process; the numbers are the platform's.
enum class CloudChangeReason : int {
    ServerChange = 0,
    InitialSyncChange = 1,
    QuotaViolationChange = 2,
    AccountChange = 3,
};

// "server-change", "initial-sync", "quota-violation", "account-change": as the device's
// events name the reason.
const char *cloud_change_reason_name(CloudChangeReason reason);

struct CloudExternalChange {
    CloudChangeReason reason = CloudChangeReason::ServerChange;
    std::vector<std::string> changedKeys;
};

using CloudChangeObserver = std::function<void(const CloudExternalChange &)>;

// One entry of a snapshot: the key and a copy of its value.
using CloudSnapshot = std::vector<std::pair<std::string, Plist>>;

// A value as a store keeps it: a string, or any other property-list value in binary form.
struct CloudValue {
    enum class Kind : int { String = 0, Plist = 1 };
    Kind kind = Kind::String;
    std::string bytes; // the UTF-8 text, or the binary property list

    // What the value counts against the quota.
    std::size_t size() const { return bytes.size(); }
    bool operator==(const CloudValue &) const = default;

    static CloudValue string(std::string_view text) { return {Kind::String, std::string(text)}; }
    // A string node becomes a string value; nothing for a null node.
    static std::optional<CloudValue> from_plist(plist_t value);
    // A fresh node holding the value; null when the stored bytes do not parse.
    Plist to_plist() const;
};

// Keys: UTF-8, at most maxKeyBytes. A key that is not usable names no entry.
bool cloud_key_usable(std::string_view key, const CloudLimits &limits);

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
};

// The entries of one copy of a store, with what they count against the limits. Not locked:
// its owner guards it.
class CloudEntries {
  public:
    // The entry's value; null when there is none.
    const CloudValue *find(std::string_view key) const;
    // Whether storing `value` under `key` keeps the copy within the limits.
    bool allows(std::string_view key, const CloudValue &value, const CloudLimits &limits) const;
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

class CloudKeyValueStore {
  public:
    virtual ~CloudKeyValueStore() = default;

    // Exchanges changes with the account. False counts as a failed synchronisation.
    virtual bool synchronize() = 0;

    // Writes go to the device's copy at once. False when the write was not applied
    // (a key that is not usable, a limit, a storage error); the platform reports nothing.
    bool setString(std::string_view key, std::string_view value);
    bool setObject(std::string_view key, plist_t value);
    // No error when there is no entry.
    void removeObjectForKey(std::string_view key);

    // The value when it is a string; nothing when absent or of another type.
    virtual std::optional<std::string> stringForKey(std::string_view key) const = 0;
    // A copy of the value of any type; null when absent.
    virtual Plist objectForKey(std::string_view key) const = 0;
    // All entries at one moment, ordered by key.
    virtual CloudSnapshot dictionaryRepresentation() const = 0;

    // The external-change notification: called on a thread of the store's own whenever
    // values changed from outside the process. Each registration is called once per
    // notification. An observer must not add or remove observers itself.
    virtual std::uint64_t addObserver(CloudChangeObserver observer) = 0;
    // Returns when no call of that observer is running any more.
    virtual void removeObserver(std::uint64_t token) = 0;

    // Small notes of this device kept beside its copy, never sent to the account
    // (the cloud service keeps the key of its last marker entry here).
    virtual std::optional<std::string> deviceNote(std::string_view name) const = 0;
    virtual bool setDeviceNote(std::string_view name, std::string_view value) = 0;

  protected:
    // One write to the device's copy: a value, or nothing to remove the key.
    virtual bool put(std::string_view key, std::optional<CloudValue> value) = 0;
};

// Where the service finds the platform's pieces: the file manager's identity token and the
// store class's default store.
class CloudKeyValueSource {
  public:
    virtual ~CloudKeyValueSource() = default;
    // Present when a cloud account is available to the application.
    virtual std::optional<std::string> ubiquityIdentityToken() = 0;
    // The process's one store; null when there is no store. Safe from any thread.
    virtual CloudKeyValueStore *defaultStore() = 0;
};

// The device's source, set up from its profile (see device_cloud.hpp); made once.
CloudKeyValueSource &device_cloud_source();

} // namespace trel::platform

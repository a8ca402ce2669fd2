// The per-user cloud key-value store, as the cloud-save service needs it: an identity token
// that says whether a cloud account is there, the process's one default store, and on the
// store typed values, synchronisation with the account and the external-change notification.
//
// Backends: SqliteCloudKeyValueStore (an account folder shared by device folders, like
// devices sharing one account) and FakeCloudKeyValueStore (memory only, for tests), built on
// the parts in cloud_kv_parts.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/plist/plist_xml.hpp"

namespace trel::platform {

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
    // A fresh node holding the value; null when the stored bytes do not parse, with the reason
    // in `why` (when given) for bytes refused by their shape (nested too deep).
    Plist to_plist(std::string *why = nullptr) const;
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

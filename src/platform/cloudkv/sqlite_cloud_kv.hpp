// The cloud store over SQLite. An account folder holds the account's server copy
// (account.sqlite, WAL); each device keeps its own copy in its device folder. Writes go to the
// device's copy at once; synchronize() exchanges changes with the account (last writer wins,
// by write time); changes that other devices made arrive by synchronize() and, while the store
// watches its account, within about a second without one. Either way the store then posts the
// external-change notification from its own thread.
//
// Durability: the account commits with synchronous=FULL and the device's synchronisation
// transaction does too, so whatever a synchronize() reported stored survives the process
// being killed (and a power cut). Plain writes commit with synchronous=NORMAL: they survive
// the process being killed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/cloudkv/cloud_kv.hpp"

namespace trel::platform {

namespace cloudkv_detail {
class Db;
}

struct SqliteCloudOptions {
    CloudLimits limits;
    // Watch the account for other devices' changes. Off, changes arrive only by synchronize().
    bool watch = true;
    // How often the account is looked at when no file event came (events usually come first).
    std::chrono::milliseconds pollInterval{500};
};

// One entry of an account's server copy.
struct CloudAccountEntry {
    std::string key;
    std::optional<CloudValue> value; // nothing: removed
    std::int64_t stamp = 0;          // write time, nanoseconds since 1970
    std::string device;              // the device that wrote it
    std::int64_t version = 0;        // the account generation that changed it
};

// Direct access to an account's server copy, for tools: what the account holds, and writes
// that bypass any device (as a seeding tool or a server-side edit would).
class CloudAccount {
  public:
    // Opens the account in `folder`, creating both when missing. Null with a reason on failure.
    static std::unique_ptr<CloudAccount> open(const std::filesystem::path &folder,
                                              std::string *error);
    ~CloudAccount();

    const std::string &id() const { return id_; }
    std::int64_t generation();
    // The live entries, ordered by key.
    std::vector<CloudAccountEntry> entries();
    // Writes (or removes, with no value) one entry as `device`, within the limits. False with
    // a reason when refused or when the account cannot be written.
    bool write(std::string_view key, std::optional<CloudValue> value, std::string_view device,
               const CloudLimits &limits, std::string *error);
    // PRAGMA integrity_check says "ok".
    bool integrityOk();

  private:
    friend class SqliteCloudKeyValueStore;
    CloudAccount() = default;
    std::unique_ptr<cloudkv_detail::Db> db_;
    std::string id_;
};

class SqliteCloudKeyValueStore : public CloudKeyValueStore {
  public:
    // `account` is the account folder, or nothing for a device without an account (its copy
    // is then local only, and synchronize() has nothing to exchange). The device's copy lives
    // in `deviceCloudFolder`/<account id>/. Null with a reason on failure.
    static std::unique_ptr<SqliteCloudKeyValueStore>
    open(const std::optional<std::filesystem::path> &account,
         const std::filesystem::path &deviceCloudFolder, SqliteCloudOptions options,
         std::string *error);
    ~SqliteCloudKeyValueStore() override;

    bool synchronize() override;
    bool setString(std::string_view key, std::string_view value) override;
    bool setObject(std::string_view key, plist_t value) override;
    void removeObjectForKey(std::string_view key) override;
    std::optional<std::string> stringForKey(std::string_view key) const override;
    Plist objectForKey(std::string_view key) const override;
    CloudSnapshot dictionaryRepresentation() const override;
    std::uint64_t addObserver(CloudChangeObserver observer) override;
    void removeObserver(std::uint64_t token) override;
    std::optional<std::string> deviceNote(std::string_view name) const override;
    bool setDeviceNote(std::string_view name, std::string_view value) override;

    // Blocks until every notification posted so far has been delivered. Not from an observer.
    void flushNotifications();
    // Looks at the account now, as the watcher does, and brings other devices' changes in.
    void pullFromAccount();

    const std::string &deviceId() const { return deviceId_; }
    const std::filesystem::path &localFile() const { return localFile_; }
    bool integrityOk();

  private:
    struct Pending {
        std::int64_t seq = 0;
        std::int64_t stamp = 0;
    };
    using LocalChange = std::pair<std::string, std::optional<CloudValue>>;

    SqliteCloudKeyValueStore() = default;
    bool put(std::string_view key, std::optional<CloudValue> value);
    bool writeLocal(const std::vector<LocalChange> &changes,
                    const std::vector<std::string> &pendingDone, std::int64_t cursor);
    void applyToMirror(const std::vector<LocalChange> &changes);
    std::int64_t nextStamp();
    void post(CloudExternalChange change);
    void run();
    void deliver();

    SqliteCloudOptions options_;
    std::unique_ptr<CloudAccount> account_;
    std::unique_ptr<cloudkv_detail::Db> local_;
    std::filesystem::path localFile_;
    std::filesystem::path accountFolder_;
    std::string deviceId_;

    // dbMutex_ serialises everything that writes; the mirror changes only with both locks
    // held, so a reader needs either one. Order: dbMutex_, then mirrorMutex_.
    mutable std::mutex dbMutex_;
    mutable std::shared_mutex mirrorMutex_;
    std::map<std::string, CloudValue, std::less<>> entries_;
    CloudUsage usage_;
    std::map<std::string, Pending, std::less<>> pending_;
    std::int64_t seq_ = 0;
    std::int64_t lastStamp_ = 0;
    std::atomic<std::int64_t> cursor_{0};

    std::mutex outboxMutex_;
    std::condition_variable outboxIdle_;
    std::deque<CloudExternalChange> outbox_;
    bool delivering_ = false;

    std::mutex observersMutex_; // held while observers run
    std::map<std::uint64_t, CloudChangeObserver> observers_;
    std::uint64_t nextToken_ = 1;

    int lockFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace trel::platform

// The cloud store over SQLite. An account folder holds the account's server copy (see
// cloud_account.hpp); each device keeps its own copy in its device folder. Writes go to the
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
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/cloudkv/cloud_account.hpp"
#include "platform/cloudkv/cloud_kv.hpp"
#include "platform/cloudkv/cloud_kv_parts.hpp"

namespace trel::platform {

namespace sqlite {
class Database;
}
class FolderWatcher;

struct SqliteCloudOptions {
    CloudLimits limits;
    // Watch the account for other devices' changes. Off, changes arrive only by synchronize().
    bool watch = true;
    // How often the account is looked at when no file event came (events usually come first).
    std::chrono::milliseconds pollInterval{500};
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

    // A failure is logged with its reason.
    bool synchronize() override;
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
    // What the store has in flight, for settle: the exchange with its account (a look under
    // way, or changes of the account it has not taken while it watches and is online) and
    // notifications not yet delivered; what waits for the network. Never blocks.
    void settleState(std::vector<std::string> &busy, std::vector<std::string> &waiting);

    const std::string &deviceId() const { return deviceId_; }
    const std::filesystem::path &localFile() const { return localFile_; }
    bool integrityOk();

  private:
    // A local change not yet taken to the account.
    struct Pending {
        std::int64_t seq = 0;   // the order of the device's writes
        std::int64_t stamp = 0; // write time, nanoseconds since 1970
    };
    using LocalChange = std::pair<std::string, std::optional<CloudValue>>;
    struct Intake;

    SqliteCloudKeyValueStore() = default;
    bool put(std::string_view key, std::optional<CloudValue> value) override;
    std::int64_t nextStamp();

    // synchronize() without the lock and the log: false with the reason in `why`.
    bool exchange(std::string &why);
    // Settles each pending change against the account, within the transaction that the
    // caller holds on it: the later write wins.
    bool settlePending(CloudUsage &accountUsage, std::int64_t newGeneration, Intake &in,
                       bool &wrote);
    // Takes what other devices wrote after generation `since`; pending keys keep the
    // device's own change.
    bool takeRemote(std::int64_t since, Intake &in);
    // Writes what came in to the device's copy, inside the caller's transaction on it.
    bool writeLocal(const Intake &in, std::int64_t cursor);
    // After both commits: the picture in memory follows, and the notifications go out.
    void apply(Intake &in, std::int64_t cursor, std::int64_t cursorBefore);
    void applyToMirror(const std::vector<LocalChange> &changes);

    SqliteCloudOptions options_;
    std::unique_ptr<CloudAccount> account_;
    std::unique_ptr<sqlite::Database> local_;
    std::filesystem::path localFile_;
    std::string deviceId_;

    // dbMutex_ serialises everything that writes; the mirror changes only with both locks
    // held, so a reader needs either one. Order: dbMutex_, then mirrorMutex_.
    mutable std::mutex dbMutex_;
    mutable std::shared_mutex mirrorMutex_;
    CloudEntries entries_;
    std::map<std::string, Pending, std::less<>> pending_;
    std::int64_t seq_ = 0;
    std::int64_t lastStamp_ = 0;
    std::atomic<std::int64_t> cursor_{0};      // the account generation the copy has seen
    std::atomic<bool> exchangeWaiting_{false}; // a synchronize came while offline
    std::atomic<int> looking_{0};              // pullFromAccount() under way

    CloudObservers observers_;
    std::unique_ptr<CloudNotificationThread> notifications_;
    int lockFd_ = -1;
    int networkObserver_ = 0;
    std::unique_ptr<FolderWatcher> watcher_;
};

} // namespace trel::platform

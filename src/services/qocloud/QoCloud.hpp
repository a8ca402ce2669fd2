// Cloud save slots: the slot texts in the cloud key-value store, and a local cache of them
// that the scripts read at once. The service moves texts between the two and never decides
// between a local and a cloud copy; the scripts do.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cloudkv/cloud_kv.hpp"
#include "platform/core/dispatch.hpp"
#include "services/common/text.hpp"
#include "services/qorequest/QoRequestManager.hpp"

namespace trel {

class QoCloud {
  public:
    // The platform's distant past, 0001-01-01 00:00:00 UTC, in seconds since 1970.
    static constexpr double kDistantPast = -62135769600.0;
    // The device note that remembers this device's marker entry.
    static constexpr const char *kMarkerNote = "qocloud.marker";

    // Store work runs on `queue`; requests go to `registry`.
    QoCloud(platform::CloudKeyValueSource &source, QoRequestManager &registry,
            platform::TaskQueue &queue);
    // Drops its change registrations and waits for its queued work (private instances only;
    // the shared one lives as long as the process).
    ~QoCloud();
    QoCloud(const QoCloud &) = delete;
    QoCloud &operator=(const QoCloud &) = delete;

    // The device's store source, the shared registry and the global background queue.
    static QoCloud &shared();

    // The C functions' work; text arguments as the scripts pass them (null or not UTF-8
    // allowed). Main thread.
    bool initialize();
    void shutdown() { available_.store(false); }
    bool getStatus() const { return available_.load(); }
    // The cached text of a slot, or ""; valid until the next call of this function.
    const char *getCachedFile(const char *name);
    // Request ids; -1, with no request made, when a text is null or not UTF-8 (a null key
    // list is an empty one). A request whose store work cannot be queued, or throws, ends
    // failed with 9301.
    int createRequestPushSlot(const char *name, const char *text);
    int createRequestSyncSlots(const char *slotKeys, const char *legacyKeys);
    int createRequestDeleteFile(const char *name);
    // lastUpdate in seconds since 1970; 0 while there is none.
    double getLastSync() const;

    // The cache as it stands, for inspection.
    std::map<std::string, std::string> cachedSlots() const;

    // Pieces of a key list: split at ",", empty pieces skipped, nothing trimmed.
    static std::vector<std::string> splitKeyList(std::string_view list);

  private:
    using Request = QoRequestManager::Request;

    template <class Work>
    void queueRequestWork(const char *signature, const Request &request, Work &&work);
    void storeDidChange();
    void touchLastUpdate();
    void refreshSlot(platform::CloudKeyValueStore &store, const std::string &key);
    std::string freshMarkerKey();
    void writeMarker(platform::CloudKeyValueStore &store);

    platform::CloudKeyValueSource &source_;
    QoRequestManager &registry_;
    platform::TaskQueue &queue_;

    // The cache lock: held for a whole refresh, for delete's removal, for each cached read.
    mutable std::recursive_mutex cacheLock_;
    std::map<std::string, std::string, std::less<>> dSlots_;

    std::atomic<bool> available_{false};
    std::atomic<double> lastUpdate_; // NaN: absent

    ReturnedText cachedText_;

    std::mutex registrationsMutex_;
    std::vector<std::pair<platform::CloudKeyValueStore *, std::uint64_t>> registrations_;
};

} // namespace trel

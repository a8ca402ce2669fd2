/*
 * Keeps save-slot texts in step between the cloud key-value store and an in-memory map, dSlots_.
 * Scripts read the map directly, while pushes, syncs and deletes check their texts, create a
 * request, queue the store work and return the request's id. The queued work then ends the request
 * through decPending, or through setErrorCode when there is no store. The map is filled by sync
 * requests and by the store's change notices, so a pushed text is not readable from it until one
 * of those has run. cacheLock_ guards the map between its readers and the queue.
 */
#include "services/qocloud/QoCloud.hpp"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "api/trel_api_list.hpp"
#include "api/trel_codes.hpp"
#include "platform/core/log.hpp"
#include "platform/events/events.hpp"
#include "platform/plist/plist_xml.hpp"
#include "services/common/guard.hpp"

namespace trel {

// Its request types and error codes, from the one list of them.
using namespace codes::qocloud;

namespace {

constexpr const char *kNoStore = "could not get default store";
// Spelt as the system has always logged it; kept as it is.
constexpr const char *kSyncFailed = "error syncrhonizing store";

// Wall-clock seconds with their fraction; a change of the system clock can make a later value
// smaller than an earlier one.
double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Built on first use and shared by the requests that fail for want of a store, so the text is
// allocated once.
QoRequest::Text no_store_text() {
    static const QoRequest::Text text = std::make_shared<const std::string>(kNoStore);
    return text;
}

} // namespace

QoCloud::QoCloud(platform::CloudKeyValueSource &source, QoRequestManager &registry,
                 platform::TaskQueue &queue)
    : source_(source), registry_(registry), queue_(queue),
      lastUpdate_(std::numeric_limits<double>::quiet_NaN()) {}

// Observers go first so that they stop adding work; the queue is drained last because its lambdas
// hold a bare `this`. The list is swapped out so that removeObserver runs without
// registrationsMutex_ held.
QoCloud::~QoCloud() {
    std::vector<std::pair<platform::CloudKeyValueStore *, std::uint64_t>> registrations;
    {
        std::lock_guard lock(registrationsMutex_);
        registrations.swap(registrations_);
    }
    for (auto &[store, token] : registrations)
        store->removeObserver(token);
    queue_.wait_idle();
}

// Allocated and never deleted, so the observers and queued lambdas that hold `this` stay valid
// until the process ends.
QoCloud &QoCloud::shared() {
    static QoCloud *instance = new QoCloud(platform::device_cloud_source(),
                                           QoRequestManager::shared(), platform::global_queue());
    return *instance;
}

std::vector<std::string> QoCloud::splitKeyList(std::string_view list) {
    std::vector<std::string> keys;
    std::size_t at = 0;
    // "a,,b," gives "a" and "b": at 2 the next comma is also at 2, so the piece is empty and
    // skipped. After the last comma `at` is 5, equal to the size, which is still a valid place to
    // search from; find then reports no comma and the loop ends.
    while (at <= list.size()) {
        std::size_t comma = list.find(',', at);
        std::size_t end = comma == std::string_view::npos ? list.size() : comma;
        if (end > at)
            keys.emplace_back(list.substr(at, end - at));
        if (comma == std::string_view::npos)
            break;
        at = comma + 1;
    }
    return keys;
}

// Called for each key looked up, whether or not a value is found. A sync of two empty lists
// therefore leaves the time as it was.
void QoCloud::touchLastUpdate() {
    lastUpdate_.store(unix_now());
}

// NaN marks a service that has neither been initialised nor refreshed a key. After a successful
// initialize this gives kDistantPast, not 0, until the next key is refreshed.
double QoCloud::getLastSync() const {
    double t = lastUpdate_.load();
    return std::isnan(t) ? 0.0 : t;
}

// The engine is shared by all callers and changes with each draw, hence the lock. A 64-bit long
// has at most 19 digits, so 32 bytes hold the key and its terminator.
std::string QoCloud::freshMarkerKey() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    long value = std::uniform_int_distribution<long>(0, LONG_MAX)(engine);
    char key[32];
    std::snprintf(key, sizeof key, "%ld", value);
    return key;
}

// Every initialisation writes a fresh marker entry. Markers would otherwise pile up until the
// store's key limit refuses every save, so a device removes the marker it wrote last time
// before writing the next: at most one marker per device and account.
void QoCloud::writeMarker(platform::CloudKeyValueStore &store) {
    std::optional<std::string> previous = store.deviceNote(kMarkerNote);
    if (previous && !previous->empty())
        store.removeObjectForKey(*previous);
    std::string key = freshMarkerKey();
    bool written = store.setString(key, "random");
    // Only a marker that was really written is remembered. After a refused write the note is
    // emptied, so the next initialisation has nothing to remove.
    store.setDeviceNote(kMarkerNote, written ? key : std::string());
}

bool QoCloud::initialize() {
    if (!source_.ubiquityIdentityToken()) {
        log_line(api::sig::qocloud_initialize,
                 "could not get iCloud ubiquity token. qocloud could not be initialized.");
        available_.store(false);
        return false;
    }
    platform::CloudKeyValueStore *store = source_.defaultStore();
    if (store) {
        // Registered before the first synchronize, so a change that call brings in already has a
        // listener. The pair is kept even if synchronize then fails, because the destructor needs
        // both store and token to undo it.
        std::uint64_t token =
            store->addObserver([this](const platform::CloudExternalChange &) { storeDidChange(); });
        std::lock_guard lock(registrationsMutex_);
        registrations_.emplace_back(store, token);
    }
    if (!store || !store->synchronize()) {
        log_line(api::sig::qocloud_initialize, "%s", kSyncFailed);
        available_.store(false);
        return false;
    }
    // The marker is written only once the first synchronize has succeeded. The result of the
    // second one is ignored and does not change the outcome.
    writeMarker(*store);
    store->synchronize();
    available_.store(true);
    lastUpdate_.store(kDistantPast);
    return true;
}

// One key of a refresh, under the cache lock: a string value is the slot's text; any other
// value, or none, takes the slot out of the cache.
void QoCloud::refreshSlot(platform::CloudKeyValueStore &store, const std::string &key) {
    std::optional<std::string> text = store.stringForKey(key);
    touchLastUpdate();
    if (text)
        dSlots_[key] = std::move(*text);
    else
        dSlots_.erase(key);
}

// Runs wholly on the queue, so the notifying thread does no store work. The synchronize comes
// before the lock, which keeps script reads from waiting on it; the lock then spans the whole
// loop, because refreshSlot takes none itself.
void QoCloud::storeDidChange() {
    queue_.async([this] {
        platform::CloudKeyValueStore *store = source_.defaultStore();
        if (!store)
            return;
        store->synchronize();
        std::lock_guard lock(cacheLock_);
        for (const auto &[key, value] : store->dictionaryRepresentation())
            refreshSlot(*store, key);
    });
}

const char *QoCloud::getCachedFile(const char *name) {
    std::optional<std::string> key = utf8_arg(name);
    if (!key)
        return cachedText_.empty();
    // Held until the text has been handed to cachedText_, since a refresh on the queue could
    // replace or erase the entry straight after the lookup.
    std::lock_guard lock(cacheLock_);
    auto it = dSlots_.find(*key);
    return it == dSlots_.end() ? cachedText_.empty() : cachedText_.set(it->second);
}

// Returns a copy, so the caller can walk it without the lock. It is built from a range because
// dSlots_ uses a different comparator and is thus another map type.
std::map<std::string, std::string> QoCloud::cachedSlots() const {
    std::lock_guard lock(cacheLock_);
    return {dSlots_.begin(), dSlots_.end()};
}

// Puts a request's work on the queue. Work that cannot be queued, or that throws, fails the
// request with 9301 instead of leaving it pending. (The work only moves texts in and shares
// the request, so making it cannot throw between the request's creation and this.)
template <class Work>
void QoCloud::queueRequestWork(const char *signature, const Request &request, Work &&work) {
    // The outer guard covers the queueing itself, the inner one the work when it runs later on the
    // queue. The lambda shares the request, which keeps it alive until then. It is not mutable, so
    // `work` is called as const and cannot move its captured texts out.
    start_request_work(signature, *request, kNoStoreErrorCode, [&] {
        queue_.async([signature, request, work = std::forward<Work>(work)] {
            run_request_work(signature, *request, kNoStoreErrorCode, work);
        });
    });
}

int QoCloud::createRequestPushSlot(const char *name, const char *text) {
    std::optional<std::string> key = utf8_arg(name);
    std::optional<std::string> value = utf8_arg(text);
    if (!key || !value) {
        log_line(api::sig::qocloud_create_request_push_slot,
                 "slot name or text is not UTF-8 text; nothing pushed");
        return -1;
    }
    // Created only after both texts have passed, so the -1 path leaves no pending request behind.
    Request request = registry_.createRequestWithType(kWriteRequestType);
    auto work = [this, request, key = std::move(*key), value = std::move(*value)] {
        platform::CloudKeyValueStore *store = source_.defaultStore();
        if (!store) {
            log_block(api::sig::qocloud_create_request_push_slot, "%s", kNoStore);
            request->setErrorCode(kNoStoreErrorCode, no_store_text());
            return;
        }
        // A write the store refuses (over its limits) is not reported, as on the platform.
        const bool stored = store->setString(key, value);
        platform::events::publish("cloud", "cloud", [&] {
            return nlohmann::json{
                {"event", "push"}, {"slot", key}, {"bytes", value.size()}, {"stored", stored}};
        });
        // A failed synchronize is only logged; the request still completes normally.
        if (!store->synchronize())
            log_block(api::sig::qocloud_create_request_push_slot, "%s", kSyncFailed);
        request->decPending();
    };
    queueRequestWork(api::sig::qocloud_create_request_push_slot, request, std::move(work));
    return request->mId();
}

int QoCloud::createRequestSyncSlots(const char *slotKeys, const char *legacyKeys) {
    // A null list is an empty one; a list that is not UTF-8 names no keys we could look up.
    std::optional<std::string> slots = slotKeys ? utf8_arg(slotKeys) : std::string();
    std::optional<std::string> legacy = legacyKeys ? utf8_arg(legacyKeys) : std::string();
    if (!slots || !legacy) {
        log_line(api::sig::qocloud_create_request_sync_slots,
                 "key list is not UTF-8 text; nothing synced");
        return -1;
    }
    std::vector<std::string> slotList = splitKeyList(*slots), legacyList = splitKeyList(*legacy);
    Request request = registry_.createRequestWithType(kSyncRequestType);
    auto work = [this, request, slots = std::move(slotList), legacy = std::move(legacyList)] {
        platform::CloudKeyValueStore *store = source_.defaultStore();
        if (!store) {
            log_block(api::sig::qocloud_create_request_sync_slots, "%s", kNoStore);
            request->setErrorCode(kNoStoreErrorCode, no_store_text());
            return;
        }
        {
            // One lock over both lists, so a reader sees the cache either before or after the
            // whole sync. Slots go first: a key named in both lists ends with the XML form of its
            // value, as the legacy pass overwrites the plain text.
            std::lock_guard lock(cacheLock_);
            for (const std::string &key : slots)
                refreshSlot(*store, key);
            for (const std::string &key : legacy) {
                platform::Plist value = store->objectForKey(key);
                touchLastUpdate();
                if (!value) {
                    if (auto it = dSlots_.find(key); it != dSlots_.end())
                        dSlots_.erase(it);
                    continue;
                }
                std::optional<std::string> xml = platform::plist_to_xml(value.get());
                // A value that cannot be turned into XML leaves the cached text alone, unlike a
                // missing value, which removes it.
                if (!xml) {
                    log_block(api::sig::qocloud_create_request_sync_slots,
                              "error serializing legacy save to xml. ignoring...");
                    continue;
                }
                dSlots_[key] = std::move(*xml);
            }
        }
        request->decPending();
    };
    queueRequestWork(api::sig::qocloud_create_request_sync_slots, request, std::move(work));
    return request->mId();
}

int QoCloud::createRequestDeleteFile(const char *name) {
    std::optional<std::string> key = utf8_arg(name);
    if (!key) {
        log_line(api::sig::qocloud_create_request_delete_file,
                 "slot name is not UTF-8 text; nothing deleted");
        return -1;
    }
    Request request = registry_.createRequestWithType(kWriteRequestType);
    auto work = [this, request, key = std::move(*key)] {
        platform::CloudKeyValueStore *store = source_.defaultStore();
        if (!store) {
            log_block(api::sig::qocloud_create_request_delete_file, "%s", kNoStore);
            request->setErrorCode(kNoStoreErrorCode, no_store_text());
            return;
        }
        store->removeObjectForKey(key);
        platform::events::publish("cloud", "cloud", [&] {
            return nlohmann::json{{"event", "delete"}, {"slot", key}};
        });
        if (!store->synchronize())
            log_block(api::sig::qocloud_create_request_delete_file, "%s", kSyncFailed);
        {
            // The cache entry goes after the store's. In the other order a refresh in between
            // could read the old text from the store and put it back. With no store the work has
            // already returned, and the cached text stays.
            std::lock_guard lock(cacheLock_);
            if (auto it = dSlots_.find(key); it != dSlots_.end())
                dSlots_.erase(it);
        }
        request->decPending();
    };
    queueRequestWork(api::sig::qocloud_create_request_delete_file, request, std::move(work));
    return request->mId();
}

} // namespace trel

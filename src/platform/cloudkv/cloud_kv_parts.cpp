/*
 * Checks keys and writes against the limits, keeps a copy's entries with a running usage count,
 * and delivers change notifications from a separate thread. CloudEntries::put() stores without
 * checking, so the limits hold only if the caller asks allows() or refusal() first. A posted
 * change waits in the outbox until run() takes it and hands it to CloudObservers::notify(). The
 * outbox and the observer list have separate mutexes.
 */
#include "platform/cloudkv/cloud_kv_parts.hpp"

#include <nlohmann/json.hpp>

#include "platform/core/utf8.hpp"

namespace trel::platform {

bool cloud_key_usable(std::string_view key, const CloudLimits &limits) {
    // The length counts bytes, not characters: with the default 64, a key of 22 three-byte
    // characters is 66 bytes and is refused.
    return !key.empty() && key.size() <= limits.maxKeyBytes &&
           key.find('\0') == std::string_view::npos && is_valid_utf8(key);
}

std::string cloud_key_refusal(std::string_view key, const CloudLimits &limits) {
    if (cloud_key_usable(key, limits))
        return "";
    return "the slot name must be UTF-8 text of 1 to " + std::to_string(limits.maxKeyBytes) +
           " bytes without NUL (this one is " + std::to_string(key.size()) + " bytes)";
}

std::string cloud_refusal_line(std::string_view key, const std::string &why) {
    constexpr std::size_t kShown = 80;
    std::string shown(key.substr(0, kShown));
    nlohmann::json quoted = shown;
    // The cut at 80 bytes can split a multi-byte character, and the key may not be UTF-8 at all.
    // The replace handler puts a substitute character there, where the default handler would
    // throw.
    return "slot " + quoted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           (key.size() > kShown ? "..." : "") + " refused: " + why;
}

void CloudUsage::add(std::string_view key, const CloudValue &value) {
    keys += 1;
    bytes += key.size() + value.size();
}

void CloudUsage::remove(std::string_view key, const CloudValue &value) {
    // Both counts are unsigned, so they stop at zero instead of wrapping to a huge usage that
    // would block later writes.
    keys -= keys > 0 ? 1 : 0;
    std::size_t n = key.size() + value.size();
    bytes -= bytes >= n ? n : bytes;
}

bool CloudUsage::allows(std::string_view key, const CloudValue *before, const CloudValue *after,
                        const CloudLimits &limits) const {
    // Asks refusal() so that the yes-or-no answer and the reason can't disagree.
    return refusal(key, before, after, limits).empty();
}

std::string CloudUsage::refusal(std::string_view key, const CloudValue *before,
                                const CloudValue *after, const CloudLimits &limits) const {
    if (!after)
        return ""; // removing never breaks a limit
    if (std::string why = cloud_key_refusal(key, limits); !why.empty())
        return why;
    if (after->size() > limits.maxValueBytes)
        return std::string(after->kind == CloudValue::Kind::String ? "the text" : "the value") +
               " is " + std::to_string(after->size()) + " bytes, over the cloud's " +
               std::to_string(limits.maxValueBytes) + " a value may have";
    std::size_t nextKeys = keys + (before ? 0 : 1);
    std::size_t nextBytes = bytes + key.size() + after->size();
    // The key was counted in `bytes` already, so it goes out along with the old value. With 100
    // bytes used, replacing 10 bytes under a 1-byte key by 4 gives 100 + 5 - 11 = 94.
    if (before)
        nextBytes -= key.size() + before->size();
    // A copy that is already over a limit (values that came from the account) still takes
    // writes that do not make it worse.
    bool keysOk = nextKeys <= limits.maxKeys || nextKeys <= keys;
    // For example, with 1030 keys against a limit of 1024, replacing an entry leaves 1030 and
    // passes, while a new key makes 1031 and is refused.
    bool bytesOk = nextBytes <= limits.maxTotalBytes || nextBytes <= bytes;
    if (keysOk && bytesOk)
        return "";
    return "the store is full: the write would go over its " + std::to_string(limits.maxKeys) +
           " keys or " + std::to_string(limits.maxTotalBytes) + " bytes";
}

const CloudValue *CloudEntries::find(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

bool CloudEntries::allows(std::string_view key, const CloudValue &value,
                          const CloudLimits &limits) const {
    return usage_.allows(key, find(key), &value, limits);
}

std::string CloudEntries::refusal(std::string_view key, const CloudValue &value,
                                  const CloudLimits &limits) const {
    return usage_.refusal(key, find(key), &value, limits);
}

void CloudEntries::put(std::string_view key, std::optional<CloudValue> value) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (value) {
            // Counted before the move on the next line, which may leave the value empty.
            usage_.add(key, *value);
            entries_.emplace(std::string(key), std::move(*value));
        }
        return;
    }
    // The old value must be uncounted while it is still stored, since its size is read from the
    // entry.
    usage_.remove(key, it->second);
    if (value) {
        it->second = std::move(*value);
        usage_.add(key, it->second);
    } else {
        entries_.erase(it);
    }
}

std::optional<std::string> CloudEntries::stringFor(std::string_view key) const {
    const CloudValue *value = find(key);
    if (!value || value->kind != CloudValue::Kind::String)
        return std::nullopt;
    return value->bytes;
}

std::vector<std::pair<std::string, CloudValue>> CloudEntries::all() const {
    return {entries_.begin(), entries_.end()};
}

CloudSnapshot cloud_snapshot(std::vector<std::pair<std::string, CloudValue>> entries) {
    CloudSnapshot out;
    out.reserve(entries.size());
    // A value whose bytes don't parse keeps its key in the snapshot, with a null node.
    for (auto &[key, value] : entries)
        out.emplace_back(std::move(key), value.to_plist());
    return out;
}

std::uint64_t CloudObservers::add(CloudChangeObserver observer) {
    std::lock_guard lock(mutex_);
    std::uint64_t token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void CloudObservers::remove(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void CloudObservers::notify(const CloudExternalChange &change) {
    // Held through the callbacks, which makes remove() wait for a running one. An observer calling
    // add() or remove() would lock the same mutex again on its own thread.
    std::lock_guard lock(mutex_);
    for (auto &[token, observer] : observers_) {
        try {
            observer(change);
        } catch (...) {
            // An observer's failure is its own; the others still hear of the change.
        }
    }
}

std::size_t CloudObservers::size() const {
    std::lock_guard lock(mutex_);
    return observers_.size();
}

// The thread may enter run() before this constructor returns, so it relies on thread_ being the
// last member declared: the mutex, conditions, outbox and flags exist by then.
CloudNotificationThread::CloudNotificationThread(CloudObservers &observers)
    : observers_(observers), thread_([this] { run(); }) {}

CloudNotificationThread::~CloudNotificationThread() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that run() can't miss it between testing its condition and going
        // to sleep.
        stopping_ = true;
        outbox_.clear();
    }
    wake_.notify_all();
    idle_.notify_all();
    // Waits for a delivery in progress to finish, so the observers must still exist here, and an
    // observer must not destroy this object.
    thread_.join();
}

void CloudNotificationThread::post(CloudExternalChange change) {
    {
        std::lock_guard lock(mutex_);
        outbox_.push_back(std::move(change));
    }
    wake_.notify_one();
}

std::size_t CloudNotificationThread::pending() {
    std::lock_guard lock(mutex_);
    // The change being delivered has left the outbox already, so the flag counts it.
    return outbox_.size() + (delivering_ ? 1 : 0);
}

void CloudNotificationThread::flush() {
    std::unique_lock lock(mutex_);
    // Also returns on shutdown, when the outbox is dropped undelivered. Called from an observer it
    // would wait for that observer's own delivery to end.
    idle_.wait(lock, [this] { return (outbox_.empty() && !delivering_) || stopping_; });
}

void CloudNotificationThread::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Each pass starts by marking the previous delivery finished, which lets flush() return
        // once the outbox is empty too.
        delivering_ = false;
        idle_.notify_all();
        wake_.wait(lock, [this] { return !outbox_.empty() || stopping_; });
        if (stopping_)
            return;
        CloudExternalChange change = std::move(outbox_.front());
        outbox_.pop_front();
        // Set under the same lock as the pop, so flush() and pending() never see the change in
        // neither place.
        delivering_ = true;
        // Released during the callbacks so that post() doesn't block on a slow observer, and an
        // observer may itself post.
        lock.unlock();
        observers_.notify(change);
        lock.lock();
    }
}

} // namespace trel::platform

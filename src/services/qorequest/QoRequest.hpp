// A request: one slow operation that the scripts started and poll by id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace trel {

class QoRequestManager;

// The part of a request that a status poll reads. Cells are indexed by id, live in
// fixed chunks that are never freed (16 bytes per id ever issued), so a poll from any
// thread reads them without a lock while the request object itself may be gone.
struct RequestCell {
    std::atomic<int32_t> pending{0};
    std::atomic<int32_t> errorCode{0};
    std::atomic<const QoRequestManager *> owner{nullptr}; // the registry that holds the id
};

namespace request_cells {
inline constexpr int kChunkBits = 12;
inline constexpr int kChunkSize = 1 << kChunkBits;
inline constexpr int kChunkCount = 1 << (31 - kChunkBits);

namespace detail {
// The chunk directory, zero-initialised, so only the pages of it that are used get memory;
// and the last id issued.
extern std::atomic<RequestCell *> g_chunks[kChunkCount];
extern std::atomic<int> g_lastId;
} // namespace detail

// The cell of an id, or null when the id was never issued (0, negative, too large). Inline:
// every status poll goes through it.
inline RequestCell *find(int id) noexcept {
    if (id <= 0 || id > detail::g_lastId.load(std::memory_order_acquire))
        return nullptr;
    RequestCell *chunk = detail::g_chunks[id >> kChunkBits].load(std::memory_order_acquire);
    return chunk ? &chunk[id & (kChunkSize - 1)] : nullptr;
}
} // namespace request_cells

// The family of a request type, as watchers name it ("https", "store", ...): each service
// creates types of its own hundred, and the piece that owns the hundred names it (FAMILY in its
// registration); "other" for a hundred nobody registered.
const char *request_family(int type) noexcept;

struct RequestFamily {
    int hundred; // the types hundred * 100 + 1 ... + 99
    const char *name;
};
extern const RequestFamily kRequestFamilies[];
extern const std::size_t kRequestFamilyCount;

class QoRequest {
  public:
    using Text = std::shared_ptr<const std::string>;

    // Ids come from one process-wide counter: 1 first, never reused.
    static int nextId() noexcept;
    static std::string keyForId(int id);

    // initWithType: takes the next id; pending count 1, no error, no texts.
    explicit QoRequest(int type);
    QoRequest(const QoRequest &) = delete;
    QoRequest &operator=(const QoRequest &) = delete;

    int mId() const noexcept { return id_; }
    int mType() const noexcept { return type_; }
    int32_t mPending() const noexcept { return cell_.pending.load(std::memory_order_acquire); }
    int32_t mErrorCode() const noexcept { return cell_.errorCode.load(std::memory_order_acquire); }
    Text mErrorMsg() const { return errorMsg_.load(); }
    Text mExtraMsg() const { return extraMsg_.load(); }
    void setExtraMsg(Text extra) { extraMsg_.store(std::move(extra)); }

    std::string getKey() const { return keyForId(id_); }
    // What a poll reads while the request is registered (1 pending, 0 done, or the code).
    int status() const noexcept;
    // Milliseconds since it was created.
    long long ageMs() const noexcept;

    // Finishes the request as failed. The code and text are in place before the pending
    // count drops, so a poll on another thread never sees a failure as a success.
    void setErrorCode(int code, Text msg) noexcept;
    void setDone() noexcept;
    void setPending(int32_t pending) noexcept;
    void incPending() noexcept;
    // One pending step off, never below 0.
    void decPending() noexcept;

  private:
    friend class QoRequestManager;
    // Tells the device's events (created, ended, deleted) to the run's journal, while the request
    // is registered. A request's events are told in the order they happened: the thread that ends
    // it changes the status before it tells, so a game may see the end and delete the request in
    // between; the delete then tells the end first, and the ending thread does not tell it again.
    void publish(const char *event) const noexcept;
    void tellLocked(const char *event) const noexcept; // publishing_ held
    void publishEndedIf(int32_t pendingBefore, int32_t pendingAfter,
                        bool codeChanged) const noexcept;
    // Leaves the registry: "deleted" told (after "ended" when that is still to tell), and the
    // id no longer this request's.
    void unregister() noexcept;

    const int id_;
    const int type_;
    RequestCell &cell_;
    const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
    std::atomic<Text> errorMsg_;
    std::atomic<Text> extraMsg_;
    mutable std::mutex publishing_;  // one request's events, one at a time
    mutable bool endedTold_ = false; // under publishing_
};

} // namespace trel

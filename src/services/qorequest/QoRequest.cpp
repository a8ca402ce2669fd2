#include "services/qorequest/QoRequest.hpp"

#include <cstdio>
#include <limits>
#include <new>

#include "platform/events/events.hpp"
#include "platform/validation/validation.hpp"

namespace trel {

namespace request_cells::detail {
std::atomic<RequestCell *> g_chunks[kChunkCount];
std::atomic<int> g_lastId{0};
} // namespace request_cells::detail

namespace {
using request_cells::kChunkBits;
using request_cells::kChunkSize;
using request_cells::detail::g_chunks;
using request_cells::detail::g_lastId;

// The high bits of the id choose the chunk, the low 12 the cell: id 5000 gives chunk 1, cell 904.
// Threads may race to install a chunk; the losing exchange loads the winner's pointer into
// `chunk`, so both use the same cells.
RequestCell &cell_for_new_id(int id) {
    std::atomic<RequestCell *> &slot = g_chunks[id >> kChunkBits];
    RequestCell *chunk = slot.load(std::memory_order_acquire);
    if (!chunk) {
        auto *fresh = new RequestCell[kChunkSize];
        if (slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel))
            chunk = fresh;
        else
            delete[] fresh; // another thread installed it first; `chunk` holds theirs
    }
    return chunk[id & (kChunkSize - 1)];
}
} // namespace

int QoRequest::nextId() noexcept {
    // Overflow after 2^31 - 1 requests has no meaningful answer; ids stop growing there
    // rather than wrapping into negative numbers that read as "not registered".
    int last = g_lastId.load(std::memory_order_relaxed);
    // A failed exchange reloads `last`, so each retry starts from the newest count and two threads
    // can't take the same step.
    while (last < std::numeric_limits<int>::max() &&
           !g_lastId.compare_exchange_weak(last, last + 1, std::memory_order_acq_rel)) {
    }
    return last < std::numeric_limits<int>::max() ? last + 1 : last;
}

std::string QoRequest::keyForId(int id) {
    // The longest int, "-2147483648", needs 12 bytes with its terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%i", id);
    return buf;
}

// cell_ is found through id_, so id_ must stay declared before it. The release store of the count
// comes last: whoever reads the 1 also sees the cleared code.
QoRequest::QoRequest(int type) : id_(nextId()), type_(type), cell_(cell_for_new_id(id_)) {
    cell_.errorCode.store(0, std::memory_order_relaxed);
    cell_.pending.store(1, std::memory_order_release);
}

const char *request_family(int type) noexcept {
    const int hundred = type / 100;
    for (std::size_t i = 0; i < kRequestFamilyCount; ++i)
        if (kRequestFamilies[i].hundred == hundred)
            return kRequestFamilies[i].name;
    return "other";
}

int QoRequest::status() const noexcept {
    // The count must be read before the code. setErrorCode() writes them in the opposite order, so
    // a reader that sees 0 also sees the code that came with it.
    int32_t pending = mPending();
    if (pending > 0)
        return 1;
    if (pending < 0)
        return -1;
    return mErrorCode();
}

long long QoRequest::ageMs() const noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 created_)
        .count();
}

void QoRequest::tellLocked(const char *event) const noexcept {
    if (!cell_.owner.load(std::memory_order_acquire))
        return;
    // Written without a JSON object between: every request makes three of these. The event
    // and the family are names of our own, plain ASCII.
    char members[160];
    int n = std::snprintf(members, sizeof members,
                          "\"event\":\"%s\",\"id\":%d,\"type\":%d,\"family\":\"%s\"", event, id_,
                          type_, request_family(type_));
    if (n > 0 && std::string_view(event) != "created" && n < int(sizeof members))
        n +=
            std::snprintf(members + n, sizeof members - std::size_t(n), ",\"status\":%d", status());
    if (n <= 0 || n >= int(sizeof members))
        return;
    try {
        platform::events::Hub::shared().deliver_members("request", "requests",
                                                        std::string_view(members, std::size_t(n)));
    } catch (...) {
        // Out of memory: the event is lost, the request goes on.
    }
}

void QoRequest::publish(const char *event) const noexcept {
    std::lock_guard lock(publishing_);
    tellLocked(event);
}

void QoRequest::publishEndedIf(int32_t pendingBefore, int32_t pendingAfter,
                               bool codeChanged) const noexcept {
    // Ended: the poll stops reading 1 (or a later mark changes the final status).
    bool ended = pendingBefore != 0 && pendingAfter == 0;
    bool changed = pendingAfter == 0 && codeChanged;
    const bool validated = ended && platform::validation::on();
    if (!ended && !changed)
        return;
    std::lock_guard lock(publishing_);
    // Under the lock that the delete takes too, so the layer hears of an end only while the
    // request is registered, and before its delete.
    if (validated && cell_.owner.load(std::memory_order_acquire))
        platform::validation::request_ended(id_, type_);
    if (!changed && endedTold_)
        return; // the delete told it already
    endedTold_ = true;
    tellLocked("ended");
}

void QoRequest::unregister() noexcept {
    std::lock_guard lock(publishing_);
    if (!endedTold_ && cell_.pending.load(std::memory_order_acquire) == 0) {
        endedTold_ = true;
        tellLocked("ended");
    }
    tellLocked("deleted");
    platform::validation::request_deleted(id_);
    cell_.owner.store(nullptr, std::memory_order_release);
}

void QoRequest::setErrorCode(int code, Text msg) noexcept {
    errorMsg_.store(std::move(msg));
    int32_t codeBefore = cell_.errorCode.exchange(code, std::memory_order_acq_rel);
    int32_t pendingBefore = cell_.pending.exchange(0, std::memory_order_acq_rel);
    publishEndedIf(pendingBefore, 0, codeBefore != code);
}

// Drops the whole count, however many steps were left, and leaves the error code alone, so a
// request that had failed still reads as failed.
void QoRequest::setDone() noexcept {
    publishEndedIf(cell_.pending.exchange(0, std::memory_order_acq_rel), 0, false);
}

// Stores the count as given, without a lower limit; status() reads a negative one as -1.
void QoRequest::setPending(int32_t pending) noexcept {
    publishEndedIf(cell_.pending.exchange(pending, std::memory_order_acq_rel), pending, false);
}

// Each call asks for one more decPending(): from 1 to 2, two steps must end before the request
// does.
void QoRequest::incPending() noexcept {
    cell_.pending.fetch_add(1, std::memory_order_acq_rel);
}

void QoRequest::decPending() noexcept {
    int32_t cur = cell_.pending.load(std::memory_order_acquire);
    int32_t next;
    do {
        // A plain fetch_sub could pass 0 and make the request read as -1. Here a step at 0 stays
        // at 0, and publishEndedIf() then tells nothing.
        next = cur - 1 < 0 ? 0 : cur - 1;
    } while (!cell_.pending.compare_exchange_weak(cur, next, std::memory_order_acq_rel));
    publishEndedIf(cur, next, false);
}

} // namespace trel

#include "services/qorequest/QoRequest.hpp"

#include <cstdio>
#include <limits>
#include <new>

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
    while (last < std::numeric_limits<int>::max() &&
           !g_lastId.compare_exchange_weak(last, last + 1, std::memory_order_acq_rel)) {
    }
    return last < std::numeric_limits<int>::max() ? last + 1 : last;
}

std::string QoRequest::keyForId(int id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%i", id);
    return buf;
}

QoRequest::QoRequest(int type) : id_(nextId()), type_(type), cell_(cell_for_new_id(id_)) {
    cell_.errorCode.store(0, std::memory_order_relaxed);
    cell_.pending.store(1, std::memory_order_release);
}

void QoRequest::setErrorCode(int code, Text msg) noexcept {
    errorMsg_.store(std::move(msg));
    cell_.errorCode.store(code, std::memory_order_release);
    cell_.pending.store(0, std::memory_order_release);
}

void QoRequest::setDone() noexcept {
    cell_.pending.store(0, std::memory_order_release);
}

void QoRequest::setPending(int32_t pending) noexcept {
    cell_.pending.store(pending, std::memory_order_release);
}

void QoRequest::incPending() noexcept {
    cell_.pending.fetch_add(1, std::memory_order_acq_rel);
}

void QoRequest::decPending() noexcept {
    int32_t cur = cell_.pending.load(std::memory_order_acquire);
    int32_t next;
    do {
        next = cur - 1 < 0 ? 0 : cur - 1;
    } while (!cell_.pending.compare_exchange_weak(cur, next, std::memory_order_acq_rel));
}

} // namespace trel

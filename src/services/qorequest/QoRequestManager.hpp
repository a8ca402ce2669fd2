// The one registry of requests that every service shares.
#pragma once

#include "services/qorequest/QoRequest.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace trel {

// Safe from any thread: the table is guarded by a lock, and a status poll reads only the
// request's cell, with no lock at all (the hot path of every frame).
class QoRequestManager {
  public:
    using Request = std::shared_ptr<QoRequest>;

    // The process-wide registry: made on first use, never destroyed. Inline, like the status
    // poll: a game polls every live request every frame.
    static QoRequestManager &shared() {
        static QoRequestManager *instance = new QoRequestManager();
        return *instance;
    }

    QoRequestManager() = default;
    QoRequestManager(const QoRequestManager &) = delete;
    QoRequestManager &operator=(const QoRequestManager &) = delete;
    ~QoRequestManager();

    // A new pending request of `type`, registered under its id. The caller keeps the
    // object to finish it later, from any thread.
    Request createRequestWithType(int type);

    // 1 pending, 0 done, the error code when failed, -1 for an id that is not registered.
    int getRequestStatus(int id) const noexcept {
        const RequestCell *cell = request_cells::find(id);
        if (!cell || cell->owner.load(std::memory_order_acquire) != this)
            return -1;
        int32_t pending = cell->pending.load(std::memory_order_acquire);
        if (pending > 0)
            return 1;
        if (pending < 0)
            return -1;
        return cell->errorCode.load(std::memory_order_acquire);
    }

    // Drops the registry's reference; a holder may still finish it, unseen.
    void deleteRequest(int id) noexcept;

    Request find(int id) const;
    // The registered requests, by id.
    std::vector<Request> requests() const;
    std::size_t size() const;

    void markRequestsDoneByType(int type);
    void markRequestsErrorByType(int type, int code, const QoRequest::Text &msg);
    void markPendingRequestsErrorByType(int type, int code, const QoRequest::Text &msg);
    void markRequestsDoneByExtra(std::string_view extra);
    void markRequestsErrorByExtra(std::string_view extra, int code, const QoRequest::Text &msg);

  private:
    void forEach(const std::function<bool(const QoRequest &)> &match,
                 const std::function<void(QoRequest &)> &apply);
    // Every registered request of `type`; `ends_all` when that ends every one of them.
    void forEachOfType(int type, bool ends_all, const std::function<void(QoRequest &)> &apply);

    mutable std::mutex mutex_;
    std::unordered_map<int, Request> requests_;
    // The registered requests by type, so that what ends a type's requests walks only them.
    std::unordered_map<int, std::unordered_map<int, Request>> byType_;
    // For a type whose requests are ended by type: the ids made since the last such end. A
    // request never becomes pending again once it has ended, so marking the type done needs
    // to look only at these; a service that ends a thousand requests of a type in a row then
    // does not walk the thousand each time.
    std::unordered_map<int, std::vector<int>> madeSinceEnded_;
};

} // namespace trel

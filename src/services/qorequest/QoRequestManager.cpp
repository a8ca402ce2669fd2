/*
 * Keeps the registered requests findable by id and by type, and ends them by type or by extra
 * text. Two maps hold shared references to the same objects and change together under one mutex,
 * while the owner pointer in a request's cell is what the header's lock-free status poll checks.
 * The callbacks given to forEach and forEachOfType run with that mutex held, and it is not
 * recursive, so they must not call back into the registry.
 */
#include "services/qorequest/QoRequestManager.hpp"

#include <algorithm>

namespace trel {

QoRequestManager::~QoRequestManager() {
    std::lock_guard lock(mutex_);
    // A holder can keep a request alive after its registry is gone. Clearing the owner stops the
    // cell from pointing at a dead address, which a later registry made at the same place would
    // take for its own.
    for (auto &[id, request] : requests_)
        request->cell_.owner.store(nullptr, std::memory_order_release);
}

QoRequestManager::Request QoRequestManager::createRequestWithType(int type) {
    auto request = std::make_shared<QoRequest>(type);
    std::lock_guard lock(mutex_);
    requests_[request->mId()] = request;
    byType_[type][request->mId()] = request;
    if (auto made = madeSinceEnded_.find(type); made != madeSinceEnded_.end()) {
        std::vector<int> &ids = made->second;
        ids.push_back(request->mId());
        // Requests ended one by one and deleted leave their ids behind: keep the list no
        // longer than twice the type's live requests.
        const auto &live = byType_[type];
        // With 10 live requests the list may reach 84 ids; the 85th triggers the purge, which
        // keeps only ids still live. The constant spares a type with few live requests a purge on
        // nearly every creation.
        if (ids.size() > 2 * live.size() + 64)
            std::erase_if(ids, [&](int id) { return !live.contains(id); });
    }
    // The owner is set once both maps hold the request: until this store a poll for the id answers
    // -1.
    request->cell_.owner.store(this, std::memory_order_release);
    request->publish("created");
    return request;
}

void QoRequestManager::deleteRequest(int id) noexcept {
    Request dropped;
    {
        std::lock_guard lock(mutex_);
        auto it = requests_.find(id);
        if (it == requests_.end())
            return;
        it->second->unregister();
        dropped = std::move(it->second);
        requests_.erase(it);
        // The type is read from the moved-out reference, since the entry in the first map is
        // already gone. A type's map is dropped with its last request, so byType_ holds no empty
        // maps.
        if (auto of_type = byType_.find(dropped->mType()); of_type != byType_.end()) {
            of_type->second.erase(id);
            if (of_type->second.empty())
                byType_.erase(of_type);
        }
    }
    // `dropped` may be the last reference; it goes outside the lock.
}

QoRequestManager::Request QoRequestManager::find(int id) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(id);
    return it == requests_.end() ? nullptr : it->second;
}

std::vector<QoRequestManager::Request> QoRequestManager::requests() const {
    std::vector<Request> out;
    {
        std::lock_guard lock(mutex_);
        out.reserve(requests_.size());
        for (const auto &[id, request] : requests_)
            out.push_back(request);
    }
    // The hash map has no useful order, so the copy is sorted, after the lock is released. The
    // shared references keep the objects valid even if some are deleted meanwhile.
    std::sort(out.begin(), out.end(),
              [](const Request &a, const Request &b) { return a->mId() < b->mId(); });
    return out;
}

std::size_t QoRequestManager::size() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void QoRequestManager::forEach(const std::function<bool(const QoRequest &)> &match,
                               const std::function<void(QoRequest &)> &apply) {
    std::lock_guard lock(mutex_);
    for (auto &[id, request] : requests_)
        if (request && match(*request))
            apply(*request);
}

void QoRequestManager::forEachOfType(int type, bool ends_all,
                                     const std::function<void(QoRequest &)> &apply) {
    std::lock_guard lock(mutex_);
    // The noted ids can be forgotten because the caller is about to end everything they could
    // name. No list is started here; only markRequestsDoneByType does that.
    if (auto made = madeSinceEnded_.find(type); ends_all && made != madeSinceEnded_.end())
        made->second.clear();
    auto of_type = byType_.find(type);
    if (of_type == byType_.end())
        return;
    for (auto &[id, request] : of_type->second)
        apply(*request);
}

void QoRequestManager::markRequestsDoneByType(int type) {
    std::lock_guard lock(mutex_);
    auto of_type = byType_.find(type);
    auto made = madeSinceEnded_.find(type);
    if (made == madeSinceEnded_.end()) {
        // The first time: every registered request of the type; from now on the type's new
        // requests are noted as they are made.
        madeSinceEnded_[type];
        if (of_type != byType_.end())
            for (auto &[id, request] : of_type->second)
                request->setDone();
        return;
    }
    // Suppose the first call ended ids 1 to 3, then 4 and 5 were made and 4 was deleted: this call
    // looks up 4, finds nothing, and ends 5 alone.
    if (of_type != byType_.end())
        for (int id : made->second)
            if (auto it = of_type->second.find(id); it != of_type->second.end())
                it->second->setDone();
    made->second.clear();
}

void QoRequestManager::markRequestsErrorByType(int type, int code, const QoRequest::Text &msg) {
    forEachOfType(type, true, [&](QoRequest &r) { r.setErrorCode(code, msg); });
}

void QoRequestManager::markPendingRequestsErrorByType(int type, int code,
                                                      const QoRequest::Text &msg) {
    // Passing true holds although some requests are skipped: those have nothing pending, so they
    // have ended already.
    forEachOfType(type, true, [&](QoRequest &r) {
        if (r.mPending() >= 1)
            r.setErrorCode(code, msg);
    });
}

// A request without extra text matches nothing, not even an empty `extra`.
static bool extra_matches(const QoRequest &r, std::string_view extra) {
    QoRequest::Text own = r.mExtraMsg();
    return own && *own == extra;
}

// Extra text has no index, so this walks the whole table and matches requests of whatever type,
// ended ones included.
void QoRequestManager::markRequestsDoneByExtra(std::string_view extra) {
    forEach([extra](const QoRequest &r) { return extra_matches(r, extra); },
            [](QoRequest &r) { r.setDone(); });
}

void QoRequestManager::markRequestsErrorByExtra(std::string_view extra, int code,
                                                const QoRequest::Text &msg) {
    forEach([extra](const QoRequest &r) { return extra_matches(r, extra); },
            [&](QoRequest &r) { r.setErrorCode(code, msg); });
}

} // namespace trel

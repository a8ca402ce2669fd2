#include "services/qorequest/QoRequestManager.hpp"

#include <algorithm>

namespace trel {

QoRequestManager::~QoRequestManager() {
    std::lock_guard lock(mutex_);
    for (auto &[id, request] : requests_)
        request->cell_.owner.store(nullptr, std::memory_order_release);
}

QoRequestManager::Request QoRequestManager::createRequestWithType(int type) {
    auto request = std::make_shared<QoRequest>(type);
    std::lock_guard lock(mutex_);
    requests_[request->mId()] = request;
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
        it->second->publish("deleted");
        it->second->cell_.owner.store(nullptr, std::memory_order_release);
        dropped = std::move(it->second);
        requests_.erase(it);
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

void QoRequestManager::markRequestsDoneByType(int type) {
    forEach([type](const QoRequest &r) { return r.mType() == type; },
            [](QoRequest &r) { r.setDone(); });
}

void QoRequestManager::markRequestsErrorByType(int type, int code, const QoRequest::Text &msg) {
    forEach([type](const QoRequest &r) { return r.mType() == type; },
            [&](QoRequest &r) { r.setErrorCode(code, msg); });
}

void QoRequestManager::markPendingRequestsErrorByType(int type, int code,
                                                      const QoRequest::Text &msg) {
    forEach([type](const QoRequest &r) { return r.mType() == type && r.mPending() >= 1; },
            [&](QoRequest &r) { r.setErrorCode(code, msg); });
}

static bool extra_matches(const QoRequest &r, std::string_view extra) {
    QoRequest::Text own = r.mExtraMsg();
    return own && *own == extra;
}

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

/*
 * Keeps each started request with its handler in a list under a mutex; the position in that list
 * is the number a test uses to name it. respond and fail both get the handler from take, which
 * gives it out once, and run it after the lock is released. Entries are not erased, so a position
 * stays valid for the session's life.
 */
#include "platform/urlloading/fake_url_session.hpp"

#include <stdexcept>

namespace trel::platform {

FakeUrlSession::~FakeUrlSession() {
    std::size_t count = started();
    for (std::size_t i = 0; i < count; ++i)
        fail(i, 42, "the session ended");
}

void FakeUrlSession::start(UrlRequest request, UrlCompletion completion) {
    std::lock_guard lock(mutex_);
    if (refuseStarts_)
        throw std::runtime_error("the session refused the transfer");
    started_.push_back({std::move(request), std::move(completion)});
}

void FakeUrlSession::refuseStarts(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseStarts_ = refuse;
}

std::size_t FakeUrlSession::started() const {
    std::lock_guard lock(mutex_);
    return started_.size();
}

UrlRequest FakeUrlSession::request(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return i < started_.size() ? started_[i].request : UrlRequest{};
}

// The done flag is checked and set under one lock, so of two callers with the same i just one gets
// the handler.
UrlCompletion FakeUrlSession::take(std::size_t i) {
    std::lock_guard lock(mutex_);
    if (i >= started_.size() || started_[i].done)
        return nullptr;
    started_[i].done = true;
    return std::move(started_[i].completion);
}

bool FakeUrlSession::respond(std::size_t i, int statusCode, HeaderFields fields, std::string body) {
    UrlCompletion completion = take(i);
    if (!completion)
        return false;
    UrlResponse response;
    response.statusCode = statusCode;
    response.headerLines = header_lines(fields);
    response.body = std::move(body);
    // No lock is held here, so the handler may call start() on this session without deadlock.
    completion(nullptr, std::move(response));
    return true;
}

bool FakeUrlSession::fail(std::size_t i, int code, std::string description) {
    UrlCompletion completion = take(i);
    if (!completion)
        return false;
    UrlError error{code, std::move(description)};
    completion(&error, UrlResponse{});
    return true;
}

} // namespace trel::platform

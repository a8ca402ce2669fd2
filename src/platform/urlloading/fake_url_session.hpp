// A URL session for tests: it records what was started, sends nothing, and runs a request's
// handler when the test says so, on the test's thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/urlloading/url_loading.hpp"

namespace trel::platform {

class FakeUrlSession final : public UrlSession {
  public:
    FakeUrlSession() = default;
    // Requests still outstanding end with error 42, like a session that goes away.
    ~FakeUrlSession() override;

    // Throws, recording nothing, while refusing starts (see refuseStarts).
    void start(UrlRequest request, UrlCompletion completion) override;

    // From now on start() throws std::runtime_error (or, with false, works again).
    void refuseStarts(bool refuse = true);

    std::size_t started() const;
    // The request that the i-th start() got.
    UrlRequest request(std::size_t i) const;
    // Run the i-th handler once, with a response or with an error. False when it already ran
    // (or there is no such request).
    bool respond(std::size_t i, int statusCode, HeaderFields fields, std::string body);
    bool fail(std::size_t i, int code, std::string description = {});

  private:
    struct Started {
        UrlRequest request;
        UrlCompletion completion;
        bool done = false;
    };
    UrlCompletion take(std::size_t i);

    mutable std::mutex mutex_;
    std::vector<Started> started_;
    bool refuseStarts_ = false;
};

} // namespace trel::platform

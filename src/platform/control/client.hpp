// Device control's calling end, in trelctl and the tests: one request to the trel serving a
// device folder (socket.hpp), one reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/control/socket.hpp"

namespace trel::platform::control {

// Sends one request, returns the reply. Nothing, with the reason, when no trel serves the
// folder or the exchange fails.
std::optional<nlohmann::json>
call(const std::filesystem::path &folder, const nlohmann::json &request, std::string *why,
     std::chrono::milliseconds timeout = kAnswerTimeout + kReadTimeout);

// Sends raw bytes as a request and returns whatever comes back, for tests of bad input.
std::optional<std::string> call_raw(const std::filesystem::path &folder, const std::string &bytes,
                                    std::string *why, bool close_writing = true);

// A stream of the device's events (the `watch` verb): the reply, then one JSON object a line
// until the client closes it or trel exits.
class WatchStream {
  public:
    enum class Next {
        event,       // `line` holds the next event (without its newline)
        timeout,     // nothing came in time
        ended,       // trel closed the stream: it exited
        interrupted, // a signal arrived while waiting
    };

    // Connects to the trel of `folder` and asks for `kinds` (empty: all): the events after
    // event `since` (0: the run's whole journal), then live; without `since` live events only.
    // With `replayed`, the line {"replayed": N} comes once the events up to the last one at the
    // request (N) have come. Nothing, with the reason, when no trel serves the folder (the same
    // text as call()'s) or it refused; then `*refused` says which.
    static std::unique_ptr<WatchStream> open(const std::filesystem::path &folder,
                                             const std::vector<std::string> &kinds,
                                             std::string *why, bool *refused = nullptr,
                                             std::chrono::milliseconds timeout = kAnswerTimeout,
                                             std::optional<std::uint64_t> since = std::nullopt,
                                             bool replayed = false);

    Next next(std::string &line, std::chrono::milliseconds wait);
    // The reply's result: {"kinds": [...], "since": N|null, "last": L, "run": "..."}.
    const nlohmann::json &accepted() const { return accepted_; }
    // For a caller's own poll: readable when an event (or the end) may be there. Lines
    // already buffered are returned by next() without waiting.
    int fd() const { return fd_.fd; }
    bool buffered() const { return buffer_.find('\n') != std::string::npos; }

  private:
    WatchStream() = default;
    socket_detail::Fd fd_;
    std::string buffer_;
    nlohmann::json accepted_;
    bool ended_ = false;
};

} // namespace trel::platform::control

// The inspector page's HTTP server on 127.0.0.1 (Boost.Beast over Asio, one network thread).
// It carries requests to the page's API (page_api.hpp) and its replies back, and it is where
// the connection itself is bounded:
//   - a connection whose peer socket belongs to another user is closed at accept, before a byte
//     of it is read;
//   - a request head (request line and header fields) of at most `head_bytes` and
//     `header_fields`, received whole within `head_timeout` of the connection being ready for it;
//   - at most `connections` at once: one more evicts the connection that has waited longest for
//     a request head, so someone who holds connections open cannot lock the page's own user out;
//   - a refused request is answered and its connection closed, its body never read as a next
//     request.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/trelctl/page_api.hpp"

namespace trelctl {

struct PageServerLimits {
    std::size_t head_bytes = 8 * 1024;
    std::size_t header_fields = 64;
    std::chrono::milliseconds head_timeout{10'000};
    std::chrono::milliseconds write_timeout{10'000};
    std::size_t connections = 64;
    std::size_t event_streams = 16;             // open pages
    std::size_t stream_backlog_bytes = 1 << 20; // an event stream's bytes not yet sent
    std::size_t answer_threads = 4;             // requests answered at once (verbs may wait)
};

// Where one page's event stream writes. write() is false once the page has gone or the server
// stops: the feed then returns.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual bool write(std::string_view text) = 0;
    virtual bool open() const = 0;
    // The page's Last-Event-ID: the id of the last event it had when the browser takes a
    // stream up again ("" for a new one).
    virtual std::string last_event_id() const { return {}; }
};

// Feeds one page's event stream (text/event-stream) until the sink closes; runs on a thread
// of its own.
using EventFeed = std::function<void(EventSink &)>;

class PageServer {
  public:
    PageServer(const PageApi &api, EventFeed feed, PageServerLimits limits = {});
    ~PageServer();
    PageServer(const PageServer &) = delete;
    PageServer &operator=(const PageServer &) = delete;

    // Listens on 127.0.0.1:port (0: any free port); the port, or -1 with errno.
    int listen(int port);
    // Serves on a thread of its own until stop().
    void start();
    // Closes every connection, ends the event streams and waits for their threads.
    void stop();

    // What the server has turned away, for its tests and its log.
    struct Counts {
        std::size_t foreign_peers = 0; // connections of another user, closed at accept
        std::size_t evicted = 0;       // connections closed to make room
        std::size_t timed_out = 0;     // request heads not received in time
    };
    Counts counts() const;

    struct Impl; // page_server.cpp

  private:
    std::shared_ptr<Impl> impl_;
};

} // namespace trelctl

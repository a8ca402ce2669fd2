/*
 * Connects to the Unix socket in a device folder, sends one JSON line and reads what comes back.
 * call() and call_raw() share exchange(), which reads until the server closes; WatchStream::open()
 * makes a connection that stays, and next() cuts its incoming bytes into lines. Both paths check
 * who serves the socket after connecting and before the first byte is sent. When no usable reply
 * is had, the result is empty and the reason goes to `why`, which may be null.
 */
#include "platform/control/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/control/verbs.hpp"
#include "platform/core/nesting.hpp"
#include "platform/device/json_text.hpp"

namespace trel::platform::control {

namespace fs = std::filesystem;
using socket_detail::errno_text;
using socket_detail::Fd;
using socket_detail::socket_address;

namespace {

// Whether the process that serves the socket is this user's: a socket of another user in the
// device folder must get nothing of what is sent. Nothing; or why not.
std::optional<std::string> foreign_server(int fd, const fs::path &folder) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // For a Unix stream socket the kernel reports the credentials the server had when it called
    // listen(), so the peer cannot choose this answer.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return errno_text(("cannot tell who serves " + (folder / kSocketName).string()).c_str());
    if (peer.uid != ::geteuid())
        return (folder / kSocketName).string() + " is served by another user (uid " +
               std::to_string(peer.uid) + "): nothing was sent";
    return std::nullopt;
}

// An empty string is a success here: the server closed without a word. Only nullopt means failure,
// and then `why` is set.
std::optional<std::string> exchange(const fs::path &folder, const std::string &bytes,
                                    bool close_writing, std::chrono::milliseconds timeout,
                                    std::string *why) {
    auto fail = [&](std::string reason) -> std::optional<std::string> {
        if (why)
            *why = std::move(reason);
        return std::nullopt;
    };
    const std::string nobody = "no trel is running for the device folder " + folder.string();
    // The socket address goes through this descriptor, so it must stay open until connect() has
    // returned.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return fail(nobody);
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address;
    if (!sock || !socket_address(dir.fd, address))
        return fail(errno_text("cannot make a socket"));
    if (::connect(sock.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // No socket file, or a file that nobody listens on any more: both mean that no trel runs,
        // which is told apart from a real connection error.
        if (errno == ENOENT || errno == ECONNREFUSED)
            return fail(nobody);
        return fail(
            errno_text(("cannot reach trel at " + (folder / kSocketName).string()).c_str()));
    }
    if (std::optional<std::string> foreign = foreign_server(sock.fd, folder))
        return fail(std::move(*foreign));
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. The limit holds
    // for each send or recv on its own, not for the whole exchange.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::size_t sent = 0;
    // send() may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL turns
    // a closed peer into an error instead of a SIGPIPE that would end the process.
    while (sent < bytes.size()) {
        ssize_t n = ::send(sock.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break; // trel may have answered early (a request too large) and closed
        }
        sent += static_cast<std::size_t>(n);
    }
    // Half-closing tells the server that the request is complete even without a newline; the reply
    // can still be read.
    if (close_writing)
        ::shutdown(sock.fd, SHUT_WR);
    std::string reply;
    char buffer[16 * 1024];
    // The server closes the connection once its reply is written, so end of stream, not a newline,
    // marks the end of the reply.
    for (;;) {
        ssize_t n = ::recv(sock.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            reply.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return fail("trel did not answer in time");
        break;
    }
    return reply;
}

} // namespace

std::optional<std::string> call_raw(const fs::path &folder, const std::string &bytes,
                                    std::string *why, bool close_writing) {
    // 15 seconds: longer than the 10 the server gives its main thread, so the server's own timeout
    // error can arrive before this side gives up.
    return exchange(folder, bytes, close_writing, kAnswerTimeout + kReadTimeout, why);
}

std::optional<nlohmann::json> call(const fs::path &folder, const nlohmann::json &request,
                                   std::string *why, std::chrono::milliseconds timeout) {
    // Invalid UTF-8 is replaced rather than thrown on. The compact dump escapes newlines inside
    // texts, so the one added below is the only one and ends the request.
    std::string bytes = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    bytes.push_back('\n');
    std::optional<std::string> reply = exchange(folder, bytes, true, timeout, why);
    if (!reply)
        return std::nullopt;
    nlohmann::json parsed;
    // Only the shape is checked: a reply with "ok" false is returned like any other, and the
    // caller must look at it.
    if (!parse_json_text(*reply, parsed, nullptr) || !parsed.is_object()) {
        if (why)
            *why = reply->empty() ? "trel closed the connection without a reply"
                                  : "trel's reply is not JSON";
        return std::nullopt;
    }
    return parsed;
}

// ---- watch -------------------------------------------------------------------------------

std::unique_ptr<WatchStream> WatchStream::open(const fs::path &folder,
                                               const std::vector<std::string> &kinds,
                                               std::string *why, bool *refused,
                                               std::chrono::milliseconds timeout,
                                               std::optional<std::uint64_t> since, bool replayed) {
    auto fail = [&](std::string reason, bool by_trel) -> std::unique_ptr<WatchStream> {
        if (why)
            *why = std::move(reason);
        if (refused)
            *refused = by_trel;
        return nullptr;
    };
    const std::string nobody = "no trel is running for the device folder " + folder.string();
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return fail(nobody, false);
    std::unique_ptr<WatchStream> stream(new WatchStream());
    stream->fd_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address;
    if (!stream->fd_ || !socket_address(dir.fd, address))
        return fail(errno_text("cannot make a socket"), false);
    if (::connect(stream->fd_.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED)
            return fail(nobody, false);
        return fail(errno_text(("cannot reach trel at " + (folder / kSocketName).string()).c_str()),
                    false);
    }
    if (std::optional<std::string> foreign = foreign_server(stream->fd_.fd, folder))
        return fail(std::move(*foreign), false);
    nlohmann::json request = {{"verb", "watch"}, {"args", kinds}};
    // Zero is sent too, since it asks for the whole journal; leaving the key out makes the server
    // start after its last event.
    if (since)
        request["since"] = *since;
    if (replayed)
        request["replayed"] = true;
    std::string bytes = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    bytes.push_back('\n');
    // Only sending needs a socket timeout here; next() limits its waits for input with poll().
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(stream->fd_.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(stream->fd_.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(errno_text("cannot send the request"), false);
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    // The reply is simply the first line of the stream. Events that arrived in the same read stay
    // in `buffer_` for later calls.
    switch (stream->next(reply, timeout)) {
    case Next::event:
        break;
    case Next::timeout:
        return fail("trel did not answer in time", false);
    case Next::interrupted:
        return fail("interrupted", false);
    case Next::ended:
        return fail("trel closed the connection without a reply", false);
    }
    nlohmann::json parsed;
    if (!parse_json_text(reply, parsed, nullptr) || !parsed.is_object())
        return fail("trel's reply is not JSON", false);
    ReplyRead read = read_reply(parsed, "trel refused to stream");
    // The one failure that sets `*refused` to true: trel was reached and said no.
    if (!read.ok)
        return fail(read.error, true);
    stream->accepted_ = read.result.is_object() ? read.result : nlohmann::json::object();
    return stream;
}

WatchStream::Next WatchStream::next(std::string &line, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Buffered lines are handed out before `ended_` is looked at, so events received ahead of
        // the close are not lost. With "a\nb\nc" buffered, this call gives "a" and leaves "b\nc".
        std::size_t newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            line.assign(buffer_, 0, newline);
            buffer_.erase(0, newline + 1);
            return Next::event;
        }
        if (ended_)
            return Next::ended;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_.fd, POLLIN, 0};
        // Clamped at zero because a negative timeout would make poll() wait forever. A `wait` of
        // zero thus takes what is there without blocking.
        int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        // Not retried, unlike in exchange(), so that the caller can act on the signal; the buffer
        // is kept and next() can be called again.
        if (ready < 0 && errno == EINTR)
            return Next::interrupted;
        if (ready == 0)
            return Next::timeout;
        char chunk[64 * 1024];
        ssize_t n = ::recv(fd_.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            // The chunk may hold only part of a line; the loop then waits for the rest under the
            // same deadline.
            continue;
        }
        if (n < 0 && errno == EINTR)
            return Next::interrupted;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // The flag stays set, so later calls return `ended` without touching the socket.
        ended_ = true; // closed (an unfinished last line is dropped)
    }
}

} // namespace trel::platform::control

// The page's HTTP server over real sockets on 127.0.0.1: who may connect, and how far a request
// that never ends, arrives slowly or is refused can go.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/trelctl/page_server.hpp"
#include "tools/trelctl/peer_user.hpp"

namespace {

using namespace trelctl;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken(64, 'c');

struct FakeDevice final : PageDevice {
    std::optional<json> call(const std::string &verb, const json &, std::string &) override {
        return json{{"ok", true}, {"result", verb}};
    }
    std::optional<json> from_folder(const std::string &,
                                    const std::vector<std::string> &) override {
        return std::nullopt;
    }
    json folder() override { return json::object(); }
};

// A feed that writes one event, then waits until the page goes; it says when it has returned.
struct Feed {
    std::mutex m;
    std::condition_variable cv;
    int returned = 0;

    void operator()(EventSink &sink) {
        sink.write("data: {\"kind\":\"hello\"}\n\n");
        while (sink.open()) {
            std::this_thread::sleep_for(20ms);
            if (!sink.write(": still here\n\n"))
                break;
        }
        std::lock_guard lock(m);
        ++returned;
        cv.notify_all();
    }
};

class Server {
  public:
    explicit Server(PageServerLimits limits = {})
        : api_(kToken, 0, device_), server_(
                                        api_, [this](EventSink &s) { feed_(s); }, limits) {
        port_ = server_.listen(0);
        api_.set_port(port_);
        server_.start();
    }
    ~Server() { server_.stop(); }
    int port() const { return port_; }
    PageServer &server() { return server_; }
    Feed &feed() { return feed_; }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
    std::string authorized_get(const std::string &path) const {
        return "GET " + path + " HTTP/1.1\r\n" + host() + "Authorization: Bearer " + kToken +
               "\r\n\r\n";
    }

  private:
    FakeDevice device_;
    PageApi api_;
    Feed feed_;
    PageServer server_;
    int port_ = -1;
};

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Sends what it can (a peer that stops reading or closes ends it); the bytes sent.
std::size_t send_text(int fd, const std::string &text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 2000) <= 0)
            break;
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// What arrives until the peer closes (or resets) the connection, or `limit` passes: then
// `closed` is false.
std::string read_until_closed(int fd, bool &closed, std::chrono::milliseconds limit = 10s) {
    std::string got;
    closed = false;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return got;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return got;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed = true;
            return got;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

// One request on a fresh connection, the whole answer up to the server's close.
std::string exchange(int port, const std::string &request, bool &closed) {
    int fd = connect_to(port);
    if (fd < 0)
        return "no connection";
    send_text(fd, request);
    ::shutdown(fd, SHUT_WR);
    std::string got = read_until_closed(fd, closed);
    ::close(fd);
    return got;
}

// Whether `holds` comes true within a generous bound (what the server's thread does after the
// client has seen its effect).
template <class F> bool eventually(F holds) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms))
        if (holds())
            return true;
    return holds();
}

std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(PageServer, AnswersTheUsersOwnRequests) {
    Server s;
    ASSERT_GT(s.port(), 0);
    bool closed = false;
    std::string got = exchange(s.port(), s.authorized_get("/api/verbs"), closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_NE(got.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
    EXPECT_NE(got.find("\"verb\":\"watch\""), std::string::npos) << got;
}

TEST(PageServer, TheKernelTellsThatTheUsersOwnPeerIsTheUser) {
    Server s;
    int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    // Asked from the client's end, the peer is the server's socket: one that the server has
    // accepted (a connection still in the listener's queue has no socket file, so no owner yet).
    send_text(fd, s.authorized_get("/api/verbs"));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_EQ(tcp_peer_user_by_netlink(fd), ::geteuid());
    EXPECT_EQ(tcp_peer_user_by_proc(fd), ::geteuid());
    ::close(fd);
}

TEST(PageServer, ProcNetTcpGivesTheOwnerOfTheMatchingSocketOnly) {
    const char *table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:A2B8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
        "0 1111 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0100007F:D431 0100007F:A2B8 01 00000000:00000000 00:00000000 00000000 65534        "
        "0 2222 1 0000000000000000 20 4 30 10 -1\n"
        "   2: 0100007F:D432 0100007F:A2B8 06 00000000:00000000 03:00001770 00000000     0        "
        "0 0 3 0000000000000000\n";
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(peer_user_in_proc_net_tcp(table, loopback, htons(0xD431), loopback, htons(0xA2B8)),
              65534u);
    // A time-wait entry has no owner: uid 0 there is nobody's, not root's.
    EXPECT_EQ(peer_user_in_proc_net_tcp(table, loopback, htons(0xD432), loopback, htons(0xA2B8)),
              std::nullopt);
    // Ends the other way round, or another port, match nothing.
    EXPECT_EQ(peer_user_in_proc_net_tcp(table, loopback, htons(0xA2B8), loopback, htons(0xD431)),
              std::nullopt);
    EXPECT_EQ(peer_user_in_proc_net_tcp(table, loopback, htons(0xD433), loopback, htons(0xA2B8)),
              std::nullopt);
}

// A child that becomes `nobody` and connects: what it received before the server closed the
// connection, and whether it did. `request` is sent only when not empty.
struct ForeignResult {
    bool closed = false;
    std::size_t received = 0;
    bool connected = false;
};

ForeignResult connect_as_nobody(int port, const std::string &request) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        ForeignResult r;
        if (::setgid(65534) == 0 && ::setuid(65534) == 0 && ::geteuid() == 65534) {
            int fd = connect_to(port);
            r.connected = fd >= 0;
            if (fd >= 0) {
                if (!request.empty())
                    send_text(fd, request);
                bool closed = false;
                r.received = read_until_closed(fd, closed).size();
                r.closed = closed;
            }
        }
        ssize_t ignored = ::write(pipe_fds[1], &r, sizeof r);
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    ForeignResult r;
    if (::read(pipe_fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r))
        r = {};
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return r;
}

TEST(PageServer, AConnectionOfAnotherUserIsClosedBeforeAByteIsRead) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "connecting as another user (nobody) needs root; CI runs as root";
    PageServerLimits limits;
    limits.head_timeout = 60s; // a close within the test's wait is the refusal, not a timeout
    Server s(limits);
    // Sending nothing, it is closed all the same: the refusal comes before any read.
    ForeignResult silent = connect_as_nobody(s.port(), "");
    ASSERT_TRUE(silent.connected);
    EXPECT_TRUE(silent.closed);
    EXPECT_EQ(silent.received, 0u);
    // With the session's token it gets nothing either.
    ForeignResult asking = connect_as_nobody(s.port(), s.authorized_get("/api/state"));
    ASSERT_TRUE(asking.connected);
    EXPECT_TRUE(asking.closed);
    EXPECT_EQ(asking.received, 0u);
    EXPECT_EQ(s.server().counts().foreign_peers, 2u);
    // The user's own requests go on being answered.
    bool closed = false;
    EXPECT_EQ(exchange(s.port(), s.authorized_get("/api/state"), closed).rfind("HTTP/1.1 200", 0),
              0u);
    EXPECT_EQ(s.server().counts().foreign_peers, 2u);
}

TEST(PageServer, AHeadOverItsBoundsIsRefusedAndTheConnectionClosed) {
    Server s;
    struct Case {
        const char *what;
        std::string request;
    };
    std::string many_fields = "GET /api/state HTTP/1.1\r\n" + s.host();
    for (int i = 0; i < 80; ++i)
        many_fields += "X-" + std::to_string(i) + ": a\r\n";
    many_fields += "\r\n";
    const Case cases[] = {
        {"a request line that never ends", "GET /" + std::string(200 * 1024, 'a')},
        {"a header line that never ends",
         "GET / HTTP/1.1\r\n" + s.host() + "X-Long: " + std::string(200 * 1024, 'b')},
        {"a head of many small lines", "GET / HTTP/1.1\r\n" +
                                           [] {
                                               std::string lines;
                                               for (int i = 0; i < 4000; ++i)
                                                   lines += "X: y\r\n";
                                               return lines;
                                           }()},
        {"more fields than allowed", many_fields},
    };
    for (const Case &c : cases) {
        bool closed = false;
        std::string got = exchange(s.port(), c.request, closed);
        EXPECT_EQ(got.rfind("HTTP/1.1 431", 0), 0u) << c.what << ": " << got.substr(0, 200);
        EXPECT_NE(got.find("{\"error\":"), std::string::npos) << c.what;
        EXPECT_TRUE(closed) << c.what;
    }
    bool closed = false;
    EXPECT_EQ(exchange(s.port(), s.authorized_get("/api/state"), closed).rfind("HTTP/1.1 200", 0),
              0u);
}

TEST(PageServer, AHeadThatComesTooSlowlyIsCutOff) {
    PageServerLimits limits;
    limits.head_timeout = 300ms;
    Server s(limits);
    int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    // One header line, then nothing, as a slow sender holds a connection.
    send_text(fd, "GET /api/state HTTP/1.1\r\n" + s.host());
    bool closed = false;
    std::string got = read_until_closed(fd, closed, 20s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
    ::close(fd);
    // The deadline closes the socket; the count follows on the server's thread.
    EXPECT_TRUE(eventually([&] { return s.server().counts().timed_out == 1; }));
}

TEST(PageServer, ConnectionsHeldOpenDoNotLockTheUserOut) {
    PageServerLimits limits;
    limits.connections = 8;
    limits.head_timeout = 60s; // held longer than the test lasts: only eviction frees them
    Server s(limits);
    std::vector<int> held;
    for (int i = 0; i < 40; ++i) {
        int fd = connect_to(s.port());
        ASSERT_GE(fd, 0);
        send_text(fd, "GET /api/state HTTP/1.1\r\n"); // a head that never ends
        held.push_back(fd);
    }
    // The page's user, while they hold the connections.
    for (int i = 0; i < 3; ++i) {
        bool closed = false;
        std::string got = exchange(s.port(), s.authorized_get("/api/verbs"), closed);
        EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    }
    EXPECT_GE(s.server().counts().evicted, 40u - limits.connections);
    // The oldest held ones were closed to make room.
    bool closed = false;
    read_until_closed(held.front(), closed, 10s);
    EXPECT_TRUE(closed);
    for (int fd : held)
        ::close(fd);
}

TEST(PageServer, ARefusedBodyIsNeverReadAsTheNextRequest) {
    Server s;
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(s.port()) + "\r\n";
    const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
    // A body that is itself a request the server would answer, were it read as one.
    const std::string smuggled = s.authorized_get("/api/verbs");
    struct Case {
        const char *what;
        std::string head;
        const char *status;
    };
    const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
    const Case cases[] = {
        {"no origin (403)",
         "POST /api/verb HTTP/1.1\r\n" + s.host() + auth + "Content-Type: application/json\r\n" +
             length + "\r\n",
         "HTTP/1.1 403"},
        {"no token (403)",
         "POST /api/verb HTTP/1.1\r\n" + s.host() + origin + "Content-Type: application/json\r\n" +
             length + "\r\n",
         "HTTP/1.1 403"},
        {"no length (411)",
         "POST /api/verb HTTP/1.1\r\n" + s.host() + origin + auth +
             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
             [&] {
                 char size[16];
                 std::snprintf(size, sizeof size, "%zx\r\n", smuggled.size());
                 return std::string(size);
             }(),
         "HTTP/1.1 411"},
        {"too large (413)",
         "POST /api/verb HTTP/1.1\r\n" + s.host() + origin + auth +
             "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n",
         "HTTP/1.1 413"},
        {"not JSON (415)",
         "POST /api/verb HTTP/1.1\r\n" + s.host() + origin + auth + "Content-Type: text/plain\r\n" +
             length + "\r\n",
         "HTTP/1.1 415"},
    };
    for (const Case &c : cases) {
        bool closed = false;
        std::string got = exchange(s.port(), c.head + smuggled, closed);
        EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.what << ": " << got.substr(0, 200);
        EXPECT_EQ(count_of(got, "HTTP/1.1 "), 1u) << c.what << ": " << got;
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.what;
        EXPECT_TRUE(closed) << c.what;
    }
    // An admitted request keeps its connection for the next one.
    bool closed = false;
    std::string two =
        exchange(s.port(), s.authorized_get("/api/verbs") + s.authorized_get("/"), closed);
    EXPECT_EQ(count_of(two, "HTTP/1.1 200"), 2u) << two.substr(0, 300);
}

TEST(PageServer, AnEventStreamNeedsTheTokenAndEndsWithThePage) {
    Server s;
    bool closed = false;
    std::string refused =
        exchange(s.port(), "GET /api/events HTTP/1.1\r\n" + s.host() + "\r\n", closed);
    EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << refused;

    int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    send_text(fd, s.authorized_get("/api/events"));
    std::string got;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (got.find("hello") == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[1024];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
    EXPECT_NE(got.find("data: {\"kind\":\"hello\"}"), std::string::npos) << got;
    ::close(fd);
    // The page went: its feed returns.
    std::unique_lock lock(s.feed().m);
    EXPECT_TRUE(s.feed().cv.wait_for(lock, 10s, [&] { return s.feed().returned == 1; }));
}

} // namespace

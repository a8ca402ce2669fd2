// The inspector page's HTTP server (page_server.hpp). Everything of a connection happens on the
// one network thread; the page's API answers on a small pool (a verb may wait for trel), and
// each event stream is fed by a thread of its own that hands its text to the network thread.
#include "tools/trelctl/page_server.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <curl/curl.h>

#include "tools/trelctl/peer_user.hpp"

namespace trelctl {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

// The headers of every reply.
const std::pair<const char *, const char *> kReplyHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
};

std::string unescape(std::string_view text, bool plus_is_space) {
    std::string in(text);
    if (plus_is_space)
        for (char &c : in)
            if (c == '+')
                c = ' ';
    int length = 0;
    char *out = curl_easy_unescape(nullptr, in.data(), static_cast<int>(in.size()), &length);
    if (!out)
        return in;
    std::string decoded(out, static_cast<std::size_t>(length));
    curl_free(out);
    return decoded;
}

// The request's target as the page's API takes it: the path decoded, the query's fields.
void read_target(std::string_view target, PageRequest &req) {
    std::size_t q = target.find('?');
    req.path = unescape(target.substr(0, q), false);
    if (q == std::string_view::npos)
        return;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view field = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (field.empty())
            continue;
        std::size_t eq = field.find('=');
        req.params.emplace_back(
            unescape(field.substr(0, eq), true),
            eq == std::string_view::npos ? std::string() : unescape(field.substr(eq + 1), true));
    }
}

class Connection;

} // namespace

struct PageServer::Impl : std::enable_shared_from_this<PageServer::Impl> {
    Impl(const PageApi &a, EventFeed f, PageServerLimits l)
        : api(a), feed(std::move(f)), limits(l), pool(l.answer_threads ? l.answer_threads : 1) {}

    const PageApi &api;
    EventFeed feed;
    PageServerLimits limits;
    std::atomic<bool> stopping{false};

    // Network thread only. Declared before the context: connections still in its queue at the
    // end take themselves out of these.
    std::uint64_t next_serial = 0;
    std::map<std::uint64_t, std::weak_ptr<Connection>> waiting; // for a request head, oldest first
    std::map<std::uint64_t, std::weak_ptr<Connection>> all;     // not yet dropped
    std::size_t open_streams = 0;
    bool told_foreign = false;

    std::atomic<std::size_t> foreign_peers{0}, evicted{0}, timed_out{0};

    // The event streams' feeding threads, waited for at stop.
    std::mutex feeders_lock;
    std::condition_variable feeders_done;
    std::size_t feeders = 0;

    net::io_context io;
    tcp::acceptor acceptor{io};
    net::thread_pool pool;
    std::thread network;

    void accept();
    void admit_socket(tcp::socket socket);
};

namespace {

// One event stream's text on its way from the feeding thread to the network thread.
struct StreamSink final : EventSink {
    StreamSink(std::shared_ptr<PageServer::Impl> s, std::weak_ptr<Connection> c)
        : server(std::move(s)), connection(std::move(c)) {}

    bool write(std::string_view text) override;
    bool open() const override {
        std::lock_guard lock(mutex);
        return !closed && !server->stopping;
    }
    std::string last_event_id() const override { return last_id; }
    void finish();
    void kick(); // with `mutex` held: have the network thread send what is pending

    std::shared_ptr<PageServer::Impl> server;
    std::weak_ptr<Connection> connection; // locked on the network thread only
    mutable std::mutex mutex;
    std::string pending;
    bool flushing = false;
    bool closed = false;   // the page went, or it fell too far behind
    bool finished = false; // the feed returned
    std::string last_id;   // the request's Last-Event-ID, set before the feed starts
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(PageServer::Impl &server, tcp::socket socket, std::uint64_t serial)
        : server_(server), stream_(std::move(socket)),
          buffer_(server.limits.head_bytes + kMaxPageBodyBytes), serial_(serial) {}

    void start() {
        server_.all[serial_] = weak_from_this();
        read_head();
    }

    // Closes the connection now (eviction, stop, an error): whatever is pending ends with an
    // error, and the connection no longer counts.
    void drop() {
        server_.waiting.erase(serial_);
        server_.all.erase(serial_);
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    void flush();

    ~Connection() {
        server_.waiting.erase(serial_);
        server_.all.erase(serial_);
        if (streaming_)
            --server_.open_streams;
    }

  private:
    void read_head() {
        head_.emplace();
        head_->header_limit(static_cast<std::uint32_t>(server_.limits.head_bytes));
        // The page's API judges the stated length first (413 after the Host and token checks).
        head_->body_limit(std::numeric_limits<std::uint64_t>::max());
        server_.waiting[serial_] = weak_from_this();
        stream_.expires_after(server_.limits.head_timeout);
        http::async_read_header(
            stream_, buffer_, *head_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        server_.waiting.erase(serial_);
        if (ec == beast::error::timeout)
            ++server_.timed_out;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return refuse(431, "the request head is too large");
        if (ec == http::error::end_of_stream || ec == net::error::eof ||
            ec == net::error::operation_aborted || ec == beast::error::timeout ||
            ec == net::error::connection_reset || ec == net::error::bad_descriptor)
            return drop();
        if (ec)
            return refuse(400, "bad request");
        const auto &head = head_->get();
        std::size_t fields = 0;
        request_ = PageRequest();
        for (const auto &field : head) {
            if (++fields > server_.limits.header_fields)
                return refuse(431, "the request has too many header fields");
            request_.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        request_.method = std::string(head.method_string());
        read_target(std::string_view(head.target().data(), head.target().size()), request_);
        keep_alive_ = head.keep_alive();
        std::vector<std::pair<std::string, std::string>> extra;
        if (std::optional<PageReply> refused = server_.api.admit(request_, extra)) {
            // The body of a refused request is never read: not as this request, not as a next.
            keep_alive_ = false;
            return reply(std::move(*refused));
        }
        extra_ = std::move(extra);
        if (head_->is_done()) // no body
            return answer();
        whole_.emplace(std::move(*head_));
        whole_->body_limit(kMaxPageBodyBytes);
        http::async_read(
            stream_, buffer_, *whole_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(beast::error_code ec) {
        if (ec == http::error::body_limit)
            return refuse(413, "the request body is too large");
        if (ec)
            return drop();
        request_.body = std::move(whole_->get().body());
        whole_.reset();
        answer();
    }

    void answer() {
        stream_.expires_never();
        // The pool hands its reference on: a connection ends on the network thread.
        net::post(server_.pool, [self = shared_from_this()]() mutable {
            PageReply r;
            try {
                r = self->server_.api.answer(self->request_);
            } catch (const std::exception &) {
                r = page_error(500, "the inspector failed on this request");
            }
            net::io_context &io = self->server_.io;
            net::post(io, [self = std::move(self), r = std::move(r)]() mutable {
                r.headers.insert(r.headers.begin(), self->extra_.begin(), self->extra_.end());
                if (r.events)
                    self->start_stream(r);
                else
                    self->reply(std::move(r));
            });
        });
    }

    void refuse(int status, const char *why) {
        keep_alive_ = false;
        reply(page_error(status, why));
    }

    template <class Message> void set_headers(Message &m, const PageReply &r) {
        for (const auto &[name, value] : kReplyHeaders)
            m.set(name, value);
        for (const auto &[name, value] : r.headers)
            m.insert(name, value);
        if (!r.type.empty())
            m.set(http::field::content_type, r.type);
    }

    void reply(PageReply r) {
        auto message = std::make_shared<http::response<http::string_body>>();
        message->version(11);
        message->result(static_cast<unsigned>(r.status));
        set_headers(*message, r);
        const bool head_only = request_.method == "HEAD";
        message->body() = std::move(r.body);
        message->keep_alive(keep_alive_);
        message->prepare_payload();
        if (head_only) {
            const std::size_t length = message->body().size();
            message->body().clear();
            message->content_length(length);
        }
        stream_.expires_after(server_.limits.write_timeout);
        http::async_write(stream_, *message,
                          [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
                              if (ec)
                                  return self->drop();
                              if (!self->keep_alive_)
                                  return self->linger();
                              self->read_head();
                          });
    }

    // Ends a connection after its last reply. What the client still sends (the body of a
    // refused request) is read and thrown away for a bounded while, so that closing with unread
    // bytes does not reset the connection before the client has read the reply.
    void linger() {
        server_.waiting.erase(serial_);
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(server_.limits.head_timeout);
        drain(0);
    }

    void drain(std::size_t so_far) {
        static constexpr std::size_t kDrainBytes = 256 * 1024;
        buffer_.clear();
        stream_.async_read_some(
            buffer_.prepare(buffer_.max_size()),
            [self = shared_from_this(), so_far](beast::error_code ec, std::size_t n) {
                if (ec || so_far + n > kDrainBytes)
                    return self->drop();
                self->drain(so_far + n);
            });
    }

    void start_stream(const PageReply &r) {
        if (server_.open_streams >= server_.limits.event_streams || server_.stopping)
            return refuse(503, "too many inspector pages are open");
        ++server_.open_streams;
        streaming_ = true;
        // The stream's body ends when the connection does.
        auto head = std::make_shared<http::response<http::empty_body>>();
        head->version(11);
        head->result(static_cast<unsigned>(r.status));
        set_headers(*head, r);
        head->keep_alive(false);
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
        sink_ = std::make_shared<StreamSink>(server_.shared_from_this(), weak_from_this());
        sink_->last_id = request_.header("Last-Event-ID");
        stream_.expires_after(server_.limits.write_timeout);
        http::async_write_header(
            stream_, *serializer,
            [self = shared_from_this(), head, serializer](beast::error_code ec, std::size_t) {
                if (ec)
                    return self->drop();
                self->feed();
                self->watch_for_close();
            });
    }

    // The page sends nothing on its event stream: anything readable is its end.
    void watch_for_close() {
        stream_.socket().async_wait(tcp::socket::wait_read,
                                    [self = shared_from_this()](beast::error_code) {
                                        {
                                            std::lock_guard lock(self->sink_->mutex);
                                            self->sink_->closed = true;
                                        }
                                        self->drop();
                                    });
    }

    void feed() {
        PageServer::Impl &server = server_;
        {
            std::lock_guard lock(server.feeders_lock);
            ++server.feeders;
        }
        std::shared_ptr<StreamSink> sink = sink_;
        std::thread([sink] {
            try {
                sink->server->feed(*sink);
            } catch (const std::exception &) {
            }
            sink->finish();
            std::shared_ptr<PageServer::Impl> server = sink->server;
            std::lock_guard lock(server->feeders_lock);
            --server->feeders;
            server->feeders_done.notify_all();
        }).detach();
    }

    PageServer::Impl &server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::uint64_t serial_;
    std::optional<http::request_parser<http::empty_body>> head_;
    std::optional<http::request_parser<http::string_body>> whole_;
    PageRequest request_;
    std::vector<std::pair<std::string, std::string>> extra_;
    bool keep_alive_ = false;
    bool streaming_ = false;
    std::shared_ptr<StreamSink> sink_;
    std::string out_;
};

void StreamSink::kick() {
    if (flushing)
        return;
    flushing = true;
    net::post(server->io, [c = connection] {
        if (std::shared_ptr<Connection> connection = c.lock())
            connection->flush();
    });
}

bool StreamSink::write(std::string_view text) {
    std::lock_guard lock(mutex);
    if (closed || server->stopping)
        return false;
    if (pending.size() + text.size() > server->limits.stream_backlog_bytes) {
        closed = true; // the page stopped reading: let it reconnect
        kick();
        return false;
    }
    pending.append(text);
    kick();
    return true;
}

void StreamSink::finish() {
    std::lock_guard lock(mutex);
    finished = true;
    kick();
}

void Connection::flush() {
    {
        std::lock_guard lock(sink_->mutex);
        if (sink_->closed)
            return drop();
        out_.clear();
        out_.swap(sink_->pending);
        if (out_.empty()) {
            sink_->flushing = false;
            if (sink_->finished)
                drop();
            return;
        }
    }
    stream_.expires_after(server_.limits.write_timeout);
    net::async_write(stream_, net::buffer(out_),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) {
                             std::lock_guard lock(self->sink_->mutex);
                             self->sink_->closed = true;
                             self->sink_->flushing = false;
                             return self->drop();
                         }
                         self->flush();
                     });
}

} // namespace

void PageServer::Impl::admit_socket(tcp::socket socket) {
    // Before a byte is read: a peer of another user gets nothing but the close.
    std::optional<uid_t> peer = tcp_peer_user(socket.native_handle());
    if (!peer || *peer != ::geteuid()) {
        ++foreign_peers;
        if (!told_foreign) {
            told_foreign = true;
            if (peer)
                std::fprintf(stderr,
                             "trelctl inspect: refused a connection of another user (uid %u); "
                             "such connections are refused without a further line\n",
                             static_cast<unsigned>(*peer));
            else
                std::fprintf(stderr, "trelctl inspect: refused a connection whose user the "
                                     "system does not tell\n");
        }
        beast::error_code ignored;
        socket.close(ignored);
        return;
    }
    if (all.size() >= limits.connections) {
        // Room for the newcomer: the connection that has waited longest for a head goes.
        std::shared_ptr<Connection> oldest;
        while (!waiting.empty() && !oldest) {
            oldest = waiting.begin()->second.lock();
            waiting.erase(waiting.begin());
        }
        if (!oldest) {
            beast::error_code ignored;
            socket.close(ignored);
            return;
        }
        ++evicted;
        oldest->drop();
    }
    std::make_shared<Connection>(*this, std::move(socket), next_serial++)->start();
}

void PageServer::Impl::accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (self->stopping || !self->acceptor.is_open())
            return;
        if (!ec)
            self->admit_socket(std::move(socket));
        self->accept();
    });
}

PageServer::PageServer(const PageApi &api, EventFeed feed, PageServerLimits limits)
    : impl_(std::make_shared<Impl>(api, std::move(feed), limits)) {}

PageServer::~PageServer() {
    stop();
}

int PageServer::listen(int port) {
    beast::error_code ec;
    tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    impl_->acceptor.open(at.protocol(), ec);
    if (!ec)
        impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        impl_->acceptor.bind(at, ec);
    if (!ec)
        impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        errno = ec.value();
        return -1;
    }
    return impl_->acceptor.local_endpoint().port();
}

void PageServer::start() {
    impl_->accept();
    impl_->network = std::thread([impl = impl_] { impl->io.run(); });
}

void PageServer::stop() {
    if (!impl_ || impl_->stopping.exchange(true))
        return;
    net::post(impl_->io, [impl = impl_] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        std::vector<std::weak_ptr<Connection>> open;
        for (auto &[serial, weak] : impl->all)
            open.push_back(weak);
        for (auto &weak : open)
            if (std::shared_ptr<Connection> c = weak.lock())
                c->drop();
    });
    {
        std::unique_lock lock(impl_->feeders_lock);
        impl_->feeders_done.wait(lock, [this] { return impl_->feeders == 0; });
    }
    impl_->pool.join();
    impl_->io.stop();
    if (impl_->network.joinable())
        impl_->network.join();
    // The handlers still queued hold their connections, and those the server: run what is ready
    // (the sockets are closed, so each ends with an error), so that nothing keeps the server
    // alive after its owner lets go.
    impl_->io.restart();
    impl_->io.poll();
}

PageServer::Counts PageServer::counts() const {
    return {impl_->foreign_peers, impl_->evicted, impl_->timed_out};
}

} // namespace trelctl

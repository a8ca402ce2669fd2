#include "platform/control/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/core/nesting.hpp"
#include "platform/device/folder_trust.hpp"
#include "platform/device/json_text.hpp"
#include "platform/events/events.hpp"

namespace trel::platform::control {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long trel's exit waits, at most, for the watchers to take the last events.
constexpr std::chrono::milliseconds kLastEventsTime{100};
using socket_detail::errno_text;
using socket_detail::Fd;
using socket_detail::socket_address;

struct Server::State {
    fs::path folder;
    // Only references are held, so the verbs and the queue must outlive the serving.
    Verbs &verbs;
    MainQueue &queue;
    Options options;

    // Stays open while serving: the socket's address names this descriptor's number, and the
    // unlink in stop() goes through it.
    Fd dir;
    Fd lock;
    Fd listener;
    Fd wake; // eventfd: replies ready, or stop
    std::thread thread;
    std::atomic<bool> stopping{false};
    bool started = false;

    struct Client {
        Fd fd;
        std::string in;
        std::string out;
        std::size_t written = 0;
        Clock::time_point deadline;
        bool asked = false; // waiting for the main thread
        // A watcher (the `watch` verb): the connection stays open and `out` is refilled from
        // its queue whenever it has been written.
        std::unique_ptr<events::Watcher> watcher;
        // Asked for: the line {"replayed": N} once every event up to N (the last when it
        // connected) has been sent or passed.
        std::optional<std::uint64_t> replayed;
    };
    std::map<std::uint64_t, Client> clients; // the server thread's own
    // Ids are not reused, so a reply that comes late cannot reach a newer client.
    std::uint64_t next_client = 1;

    std::mutex replies_mutex;
    std::deque<std::pair<std::uint64_t, std::string>> replies;

    State(fs::path f, Verbs &v, MainQueue &q, Options o)
        : folder(std::move(f)), verbs(v), queue(q), options(o) {}

    // Called on the main thread. The reply is queued before the eventfd is written, so the server
    // thread finds it there when it wakes.
    void post_reply(std::uint64_t id, std::string reply) {
        {
            std::lock_guard guard(replies_mutex);
            replies.emplace_back(id, std::move(reply));
        }
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake.fd, &one, sizeof one);
    }

    static void run(std::shared_ptr<State> self);
    void accept_clients();
    void read_from(std::uint64_t id, Client &c, const std::shared_ptr<State> &self);
    void ask(std::uint64_t id, Client &c, const std::shared_ptr<State> &self);
    void answer(Client &c, const nlohmann::json &reply);
    void start_watch(Client &c, const nlohmann::json &request);
    void wake_up() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake.fd, &one, sizeof one);
    }
    void flush_answers();
    // Takes the watcher's next events into `out`, and the replayed line when it is due.
    static std::size_t take(Client &c);
    void stream_to(std::map<std::uint64_t, Client>::iterator it, short revents);
};

Server::Server(fs::path folder, Verbs &verbs, MainQueue &queue, Options options)
    : state_(std::make_shared<State>(std::move(folder), verbs, queue, options)) {}

Server::~Server() {
    stop();
}

// Turns false as soon as stop() begins, before the thread has ended.
bool Server::serving() const {
    return state_->started && !state_->stopping;
}

bool Server::start(std::string *why) {
    State &s = *state_;
    auto fail = [&](std::string reason) {
        if (why)
            *why = std::move(reason);
        s.listener.reset();
        s.lock.reset();
        s.dir.reset();
        return false;
    };
    if (s.started)
        return fail("already serving");
    std::error_code ec;
    fs::create_directories(s.folder, ec);
    if (std::optional<std::string> distrusted = device_folder_distrust(s.folder))
        return fail(std::move(*distrusted));
    s.dir = Fd(::open(s.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!s.dir)
        return fail(errno_text(("cannot open " + s.folder.string()).c_str()));

    // Never through a link: the lock is truncated and written below.
    std::string refused;
    s.lock = Fd(open_own_file(s.dir.fd, s.folder, kLockName, O_RDWR | O_CREAT, &refused));
    if (!s.lock)
        return fail("cannot open the control lock: " + refused);
    if (::flock(s.lock.fd, LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = {};
        [[maybe_unused]] ssize_t n = ::pread(s.lock.fd, pid, sizeof pid - 1, 0);
        std::string holder = pid[0] ? std::string(" (process ") + pid + ")" : "";
        return fail("the device folder is in use by another trel" + holder);
    }
    std::string mine = std::to_string(::getpid());
    if (::ftruncate(s.lock.fd, 0) == 0) {
        [[maybe_unused]] ssize_t n = ::pwrite(s.lock.fd, mine.data(), mine.size(), 0);
    }

    // Holding the lock, any socket here was left by a trel that is gone.
    ::unlinkat(s.dir.fd, kSocketName, 0);
    s.listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address;
    if (!s.listener || !socket_address(s.dir.fd, address))
        return fail(errno_text("cannot make the control socket"));
    if (::bind(s.listener.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return fail(errno_text("cannot bind the control socket"));
    // Nobody can connect before listen(), so the mode is right before anyone can use it.
    if (::fchmodat(s.dir.fd, kSocketName, 0600, 0) != 0 || ::listen(s.listener.fd, 128) != 0) {
        ::unlinkat(s.dir.fd, kSocketName, 0);
        return fail(errno_text("cannot listen on the control socket"));
    }
    s.wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!s.wake) {
        ::unlinkat(s.dir.fd, kSocketName, 0);
        return fail(errno_text("cannot make an eventfd"));
    }
    s.started = true;
    s.thread = std::thread(State::run, state_);
    return true;
}

void Server::stop() {
    State &s = *state_;
    // Without a successful start, `stopping` stays false, so a later start() can still serve. The
    // exchange lets just one caller do the teardown.
    if (!s.started || s.stopping.exchange(true))
        return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s.wake.fd, &one, sizeof one);
    // The thread sends its last answers before it ends, so they are out when stop() returns.
    if (s.thread.joinable())
        s.thread.join();
    ::unlinkat(s.dir.fd, kSocketName, 0);
    s.listener.reset();
    // Released after the unlink: the other way round, a new trel could take the folder and lose
    // its fresh socket to that unlink. The eventfd stays open, since a verb still running may yet
    // post its reply.
    s.lock.reset(); // releases the folder
}

void Server::State::run(std::shared_ptr<State> self) {
    State &s = *self;
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    while (!s.stopping) {
        fds.clear();
        ids.clear();
        fds.push_back({s.wake.fd, POLLIN, 0});
        fds.push_back({s.listener.fd, POLLIN, 0});
        auto now = Clock::now();
        auto next_deadline = now + std::chrono::seconds(1);
        for (auto &[id, c] : s.clients) {
            if (c.watcher) {
                // Events are taken only when the last ones are written: a watcher that does
                // not read keeps one batch here and its queue drops its oldest.
                if (c.out.empty())
                    take(c);
                // Only a hang-up is watched for while there is nothing to write; what the
                // client sends after its request is never read.
                fds.push_back({c.fd.fd, short(c.out.empty() ? 0 : POLLOUT), 0});
                ids.push_back(id);
                continue;
            }
            // A client waiting for the main thread is not watched: a hang-up would only spin.
            bool waiting = c.asked && c.out.empty();
            fds.push_back({waiting ? -1 : c.fd.fd, short(c.out.empty() ? POLLIN : POLLOUT), 0});
            ids.push_back(id);
            next_deadline = std::min(next_deadline, c.deadline);
        }
        int wait_ms = static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - now).count() +
                   1));
        int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0 && errno != EINTR)
            break;
        if (s.stopping)
            break;

        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(s.wake.fd, &count, sizeof count);
            std::deque<std::pair<std::uint64_t, std::string>> done;
            {
                std::lock_guard guard(s.replies_mutex);
                done.swap(s.replies);
            }
            for (auto &[id, reply] : done) {
                auto it = s.clients.find(id);
                if (it != s.clients.end() && it->second.asked) {
                    it->second.asked = false;
                    it->second.out = std::move(reply);
                    it->second.out.push_back('\n');
                    it->second.deadline = Clock::now() + s.options.readTimeout;
                }
            }
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto it = s.clients.find(ids[i]);
            if (it == s.clients.end())
                continue;
            Client &c = it->second;
            short rev = fds[i + 2].revents;
            if (c.watcher) {
                s.stream_to(it, rev);
                continue;
            }
            if (!c.out.empty() && (rev & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t n = ::send(c.fd.fd, c.out.data() + c.written, c.out.size() - c.written,
                                   MSG_NOSIGNAL);
                if (n > 0)
                    c.written += static_cast<std::size_t>(n);
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    c.written = c.out.size(); // the client is gone
                if (c.written >= c.out.size())
                    s.clients.erase(it);
                continue;
            }
            if (!c.asked && c.out.empty() && (rev & (POLLIN | POLLERR | POLLHUP)))
                s.read_from(ids[i], c, self);
        }
        // Clients that said nothing in time, or whose answer the main thread never gave.
        now = Clock::now();
        for (auto it = s.clients.begin(); it != s.clients.end();) {
            Client &c = it->second;
            if (c.watcher || now < c.deadline) {
                ++it;
                continue;
            }
            if (c.asked && c.out.empty()) {
                c.asked = false;
                s.answer(c, error_reply("trel did not answer in time; is the game's loop "
                                        "running?"));
                ++it;
            } else if (c.out.empty()) {
                it = s.clients.erase(it); // said nothing: closed
            } else {
                it = s.clients.erase(it); // would not read its reply
            }
        }
        if (fds[1].revents & POLLIN)
            s.accept_clients();
    }
    s.flush_answers();
    s.clients.clear();
}

void Server::State::flush_answers() {
    // A verb that ran before trel exits still gets its answer out: trel may end in the frame
    // right after (a game that quits on a link).
    std::deque<std::pair<std::uint64_t, std::string>> done;
    {
        std::lock_guard guard(replies_mutex);
        done.swap(replies);
    }
    for (auto &[id, reply] : done)
        if (auto it = clients.find(id); it != clients.end() && it->second.asked) {
            it->second.out = std::move(reply);
            it->second.out.push_back('\n');
        }
    timeval brief{0, 100 * 1000};
    // The watchers get the journal's last events, those published before the exit, for as long
    // as their sockets take them, within one short time for all: one that stopped reading holds
    // trel's exit up to that time, no longer.
    const auto until = Clock::now() + kLastEventsTime;
    for (auto &[id, c] : clients) {
        if (!c.watcher)
            continue;
        for (;;) {
            if (c.written >= c.out.size()) {
                c.out.clear();
                c.written = 0;
                if (take(c) == 0)
                    break;
            }
            ssize_t n = ::send(c.fd.fd, c.out.data() + c.written, c.out.size() - c.written,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{c.fd.fd, POLLOUT, 0};
            if (n < 0 && errno == EAGAIN && left.count() > 0 &&
                ::poll(&p, 1, static_cast<int>(left.count())) > 0 && (p.revents & POLLOUT))
                continue;
            break; // gone, or out of time
        }
    }
    for (auto &[id, c] : clients) {
        if (c.watcher)
            continue;
        if (c.out.empty() || c.written >= c.out.size())
            continue;
        int flags = ::fcntl(c.fd.fd, F_GETFL);
        ::fcntl(c.fd.fd, F_SETFL, flags & ~O_NONBLOCK);
        ::setsockopt(c.fd.fd, SOL_SOCKET, SO_SNDTIMEO, &brief, sizeof brief);
        [[maybe_unused]] ssize_t n =
            ::send(c.fd.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
    }
}

void Server::State::stream_to(std::map<std::uint64_t, Client>::iterator it, short revents) {
    Client &c = it->second;
    if (!c.out.empty() && (revents & POLLOUT)) {
        for (;;) {
            ssize_t n =
                ::send(c.fd.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
            if (n > 0) {
                c.written += static_cast<std::size_t>(n);
                if (c.written < c.out.size())
                    continue;
                c.out.clear();
                c.written = 0;
                take(c); // what came while writing goes at the next poll
                return;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            clients.erase(it); // the watcher is gone
            return;
        }
    }
    if (revents & (POLLERR | POLLHUP | POLLNVAL))
        clients.erase(it); // closed: the watcher leaves the hub
}

std::size_t Server::State::take(Client &c) {
    std::size_t lines = c.watcher->take(c.out);
    if (c.replayed && c.watcher->position() > *c.replayed) {
        c.out += "{\"replayed\":" + std::to_string(*c.replayed) + "}\n";
        c.replayed.reset();
        ++lines;
    }
    return lines;
}

void Server::State::start_watch(Client &c, const nlohmann::json &request) {
    std::vector<std::string> kinds;
    if (request.contains("args")) {
        const nlohmann::json &given = request["args"];
        if (!given.is_array()) {
            answer(c, error_reply("\"args\" must be a list of texts"));
            return;
        }
        for (const nlohmann::json &kind : given) {
            if (!kind.is_string()) {
                answer(c, error_reply("\"args\" must be a list of texts"));
                return;
            }
            kinds.push_back(kind.get<std::string>());
        }
    }
    for (const std::string &kind : kinds)
        if (!options.kinds.empty() &&
            std::find(options.kinds.begin(), options.kinds.end(), kind) == options.kinds.end()) {
            std::string known;
            for (const std::string &k : options.kinds)
                known += (known.empty() ? "" : ", ") + k;
            answer(c, error_reply("unknown kind " + quoted_text(kind) +
                                  ": no piece publishes it (kinds: " + known + ")"));
            return;
        }
    events::Hub &hub = events::Hub::shared();
    std::optional<std::uint64_t> since;
    if (request.contains("since")) {
        const nlohmann::json &given = request["since"];
        if (!given.is_number_unsigned()) {
            answer(c, error_reply("\"since\" must be an event number (0 or more)"));
            return;
        }
        since = given.get<std::uint64_t>();
    }
    // The check and the watch are apart, but the journal only grows: an event number that is
    // there at the check is there at the watch.
    const std::uint64_t last = hub.published();
    if (since && *since > last) {
        answer(c, error_reply("there is no event " + std::to_string(*since) + " yet: the last is " +
                              std::to_string(last)));
        return;
    }
    nlohmann::json reply = {{"ok", true},
                            {"result",
                             {{"kinds", kinds},
                              {"since", since ? nlohmann::json(*since) : nlohmann::json(nullptr)},
                              {"last", last},
                              {"run", hub.run()}}}};
    answer(c, reply);
    if (request.value("replayed", false))
        c.replayed = last;
    // The wake runs on a publisher's thread under the hub's lock: an eventfd write, no more.
    c.watcher = hub.watch(
        std::move(kinds), [this] { wake_up(); }, since ? since : std::optional(last));
    c.deadline = Clock::time_point::max();
}

void Server::State::accept_clients() {
    for (;;) {
        Fd fd(::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd)
            return;
        ucred peer{};
        socklen_t length = sizeof peer;
        // The match is exact: even root is refused unless trel runs as root.
        if (::getsockopt(fd.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != ::geteuid()) {
            log_plain("device control: refused a client of user %u", peer.uid);
            continue; // closed
        }
        // Watchers count too. The refusal is sent once without waiting, and the connection closes
        // at the end of this pass.
        if (clients.size() >= kMaxClients) {
            std::string busy = error_reply("too many device-control clients at once").dump();
            busy.push_back('\n');
            [[maybe_unused]] ssize_t n = ::send(fd.fd, busy.data(), busy.size(), MSG_NOSIGNAL);
            continue;
        }
        Client c;
        c.fd = std::move(fd);
        c.deadline = Clock::now() + options.readTimeout;
        clients.emplace(next_client++, std::move(c));
    }
}

void Server::State::answer(Client &c, const nlohmann::json &reply) {
    // Line breaks inside texts are escaped by dump, so the newline added below is the only one and
    // ends the reply. Invalid UTF-8 is replaced, where the default handler would throw on this
    // thread.
    c.out = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    c.out.push_back('\n');
    c.written = 0;
    c.deadline = Clock::now() + options.readTimeout;
}

void Server::State::read_from(std::uint64_t id, Client &c, const std::shared_ptr<State> &self) {
    char buffer[16 * 1024];
    bool ended = false;
    for (;;) {
        ssize_t n = ::recv(c.fd.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            c.in.append(buffer, static_cast<std::size_t>(n));
            // Checked after each chunk, so `in` holds at most 64 KiB plus one 16 KiB chunk.
            // Exactly 65536 bytes still pass, newline included.
            if (c.in.size() > kMaxRequestBytes) {
                answer(c, error_reply("request too large (the limit is " +
                                      std::to_string(kMaxRequestBytes) + " bytes)"));
                return;
            }
            if (c.in.find('\n') != std::string::npos)
                break;
            continue;
        }
        if (n == 0)
            ended = true;
        else if (errno == EINTR)
            continue;
        else if (errno != EAGAIN)
            ended = true;
        break;
    }
    std::size_t newline = c.in.find('\n');
    if (newline == std::string::npos && !ended)
        return; // more to come
    // One connection carries one request: whatever follows the first newline is dropped.
    if (newline != std::string::npos)
        c.in.resize(newline);
    // A lone newline does not end up here: it goes on to ask() and is answered as not JSON.
    if (c.in.empty() && ended) {
        clients.erase(id); // connected and said nothing
        return;
    }
    ask(id, c, self);
}

void Server::State::ask(std::uint64_t id, Client &c, const std::shared_ptr<State> &self) {
    nlohmann::json request;
    const JsonRead read = read_json(c.in, request);
    c.in.clear();
    if (read != JsonRead::parsed) {
        answer(c, error_reply(read == JsonRead::too_deep ? "the request is " + nesting_refusal()
                                                         : "the request is not JSON"));
        return;
    }
    // watch is the one verb that streams: served here, on the server's thread.
    if (request.is_object() && request.contains("verb") && request["verb"] == "watch") {
        start_watch(c, request);
        return;
    }
    c.asked = true;
    c.deadline = Clock::now() + options.answerTimeout;
    std::weak_ptr<State> weak = self;
    queue.async([weak, id, request = std::move(request)] {
        auto state = weak.lock();
        if (!state || state->stopping)
            return;
        nlohmann::json reply = state->verbs.handle(request);
        state->post_reply(id, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
}

} // namespace trel::platform::control

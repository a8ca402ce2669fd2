#include "fuzz_device.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/device/device.hpp"
#include "tls_test_server.hpp"

namespace trel::fuzz {

namespace fs = std::filesystem;

// Every branch of answer() has at least one entry here, and "/" takes its fallback. The extern
// declaration in the header gives this const array external linkage; without that include it would
// be local to this file.
const std::string_view kServerPaths[] = {
    "/",
    "/status/404",
    "/status/500",
    "/status/204",
    "/status/999",
    "/redirect/2",
    "/redirect/11", // one more than the session follows
    "/location?https://example.com/",
    "/location?ftp://127.0.0.1/",
    "/location?//127.0.0.1:1/",
    "/body/0",
    "/body/70000",
    "/body/1048577",
    "/gzip",
    "/badgzip",
    "/headers/40",
    "/echo",
    "/cookie",
    "/endless-headers",
    "/endless-body",
    "/delay/30",
};
const std::size_t kServerPathCount = sizeof kServerPaths / sizeof kServerPaths[0];

namespace {

// Needs text to start with prefix. Text after the digits is ignored, and from_chars leaves n at 0
// when there is no digit or the number overflows, so "/body/x" and a 30-digit number both give 0,
// while a number that fits but exceeds limit gives limit.
std::size_t number_after(std::string_view text, std::string_view prefix, std::size_t limit) {
    std::size_t n = 0;
    text.remove_prefix(prefix.size());
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n < limit ? n : limit;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape counts only if from_chars consumes both characters as hex digits. "%41"
        // becomes "A", but "%4g" and a "%4" at the end are copied as they stand. The output is not
        // decoded again, so "%2541" yields "%41".
        unsigned value = 0;
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr ==
                text.data() + i + 3) {
            out.push_back(static_cast<char>(value));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// What the local server answers: the request's path picks it (kServerPaths); any other path
// gets a 200 with the path as the body.
test::HttpReply answer(const test::HttpRequest &request, const std::string &server) {
    // Branches match by prefix, so "/gzip?x" is answered like "/gzip". No prefix tested below
    // begins with another, so the order of the tests does not affect the result.
    std::string_view target = request.target;
    auto is = [&](std::string_view prefix) { return target.starts_with(prefix); };
    test::HttpReply reply;
    reply.headers.emplace_back("Content-Type", "text/plain");
    if (is("/status/")) {
        // No 1xx: a final answer of 1xx leaves the client waiting for the real one.
        reply.status = static_cast<int>(number_after(target, "/status/", 999));
        // Moves 0 to 199 up into 200 to 399: "/status/100" answers 300, and "/status/" without a
        // number answers 200.
        if (reply.status < 200)
            reply.status = 200 + reply.status;
        reply.body = "status";
    } else if (is("/redirect/")) {
        // Each hop lowers the count by one: "/redirect/2" leads to "/redirect/1", then to
        // "/redirect/0", which answers with the body. The cap of 20 bounds the chain for larger
        // numbers.
        std::size_t left = number_after(target, "/redirect/", 20);
        if (left > 0) {
            reply.status = 302;
            reply.headers.emplace_back("Location",
                                       server + "/redirect/" + std::to_string(left - 1));
        } else {
            reply.body = "redirected";
        }
    } else if (is("/location?")) {
        reply.status = 302;
        // 10 is the length of "/location?". Decoding lets the input put bytes into the header that
        // a request target could not carry raw, such as the line break in "%0d%0a".
        reply.headers.emplace_back("Location", percent_decoded(target.substr(10)));
    } else if (is("/body/")) {
        std::size_t n = number_after(target, "/body/", std::size_t{4} << 20);
        reply.body.resize(n);
        // The pattern repeats after 256 bytes, since 7 is odd: byte 1 is 7, byte 37 is 259 - 256 =
        // 3. A lost or shifted byte therefore shows in the content.
        for (std::size_t i = 0; i < n; ++i)
            reply.body[i] = static_cast<char>(i * 7);
    } else if (is("/gzip")) {
        reply.headers.emplace_back("Content-Encoding", "gzip");
        // The body is 100003 bytes unpacked but far smaller on the wire, so the two lengths differ
        // widely.
        reply.body = test::gzip(std::string(100000, 'z') + "end");
    } else if (is("/badgzip")) {
        reply.headers.emplace_back("Content-Encoding", "gzip");
        reply.body = "this is not gzip";
    } else if (is("/headers/")) {
        std::size_t n = number_after(target, "/headers/", 4000);
        static const char *const kValues[] = {
            "plain",
            "\xff\xfe not UTF-8",
            "\xc2\xa0 no-break spaces \xc2\xa0",
            "\xe3\x80\x80",
            "\t tabs \t",
            "v\r\n folded continuation",
            "",
            "a, b, c",
            "v\r\nline without a colon",
        };
        // Every third header reuses the name "X-Same", so "/headers/40" repeats it 14 times. With
        // nine values, those repeats only ever take values 0, 3 and 6; the others go to uniquely
        // named fields. Changing the number of values shifts this pairing.
        for (std::size_t i = 0; i < n; ++i)
            reply.headers.emplace_back(i % 3 ? "X-Field-" + std::to_string(i) : "X-Same",
                                       kValues[i % (sizeof kValues / sizeof kValues[0])]);
    } else if (is("/echo")) {
        for (const auto &[name, value] : request.headers)
            reply.headers.emplace_back("X-Echo-" + name, value);
        reply.body = request.head;
    } else if (is("/cookie")) {
        reply.headers.emplace_back("Set-Cookie", "a=b; Path=/");
        reply.headers.emplace_back("Set-Cookie", "c=\xff; Path=/; Max-Age=1");
        reply.body = request.header("Cookie");
    } else if (is("/endless-headers")) {
        reply.kind = test::HttpReply::Kind::EndlessHeaders;
    } else if (is("/endless-body")) {
        // Declared above the session's body limit, so the client gives up at once.
        reply.kind = test::HttpReply::Kind::EndlessBody;
        reply.declaredLength = 1ull << 40;
    } else if (is("/delay/")) {
        reply.delayMs = static_cast<int>(number_after(target, "/delay/", 50));
        reply.body = "late";
    } else {
        reply.body = request.target;
    }
    return reply;
}

// The proxy that every transfer goes through (the proxy variables name it, and nothing is
// exempt): it opens a tunnel (CONNECT) to the local TLS server's own host and port only, and
// refuses everything else, so no transfer leaves the local server whatever URL, redirect or
// spelling of an address (127.1, 2130706433, localhost...) the input comes up with.
class TunnelProxy {
  public:
    explicit TunnelProxy(int serverPort) : allowed_("127.0.0.1:" + std::to_string(serverPort)) {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Port 0 in addr makes the kernel pick a free port, which getsockname then reads back into
        // addr.
        if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) ||
            listen(listenFd_, 64) ||
            getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len))
            throw std::runtime_error("cannot start the fuzzer's proxy");
        port_ = ntohs(addr.sin_port);
        // Started last, once listenFd_ and port_ are set. The thread keeps using this object, so
        // it must never be destroyed.
        std::thread([this] { acceptLoop(); }).detach(); // lives as long as the process
    }
    int port() const { return port_; }

  private:
    // A tunnel passes on each piece as it comes: with Nagle's algorithm, a piece that follows
    // an unacknowledged one waits for the peer's delayed acknowledgement (40 ms on Linux), and
    // a transfer of a few records took that long each time.
    static void no_delay(int fd) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    void acceptLoop() {
        for (;;) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            timeval tv{30, 0}; // no tunnel outlives a silent peer by more than this
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            no_delay(fd);
            std::thread([this, fd] { serve(fd); }).detach();
        }
    }

    static bool write_all(int fd, std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
            // could end the whole process. send may take only part of the data, hence the loop.
            // Empty data counts as success.
            ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void serve(int client) {
        std::string head;
        char buffer[16384];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                close(client);
                return;
            }
            head.append(buffer, static_cast<std::size_t>(n));
        }
        std::string expected = "CONNECT " + allowed_ + " ";
        int server = -1;
        if (head.starts_with(expected)) {
            server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(std::stoi(allowed_.substr(10))));
            if (server >= 0 && connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr)) {
                close(server);
                server = -1;
            }
            if (server >= 0)
                no_delay(server);
        }
        if (server < 0) {
            write_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n");
            close(client);
            return;
        }
        // Anything the client sent after the request head belongs to the tunnel.
        std::string early = head.substr(head.find("\r\n\r\n") + 4);
        bool open = write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
                    write_all(server, early);
        while (open) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(fds, 2, 30000) <= 0)
                break;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
                open = n > 0 && write_all(fds[1 - i].fd,
                                          std::string_view(buffer, static_cast<std::size_t>(n)));
            }
        }
        close(server);
        close(client);
    }

    std::string allowed_;
    int listenFd_ = -1;
    int port_ = 0;
};

void copy_resource(const fs::path &from, const fs::path &to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec)
        throw std::runtime_error("cannot copy " + from.string() + ": " + ec.message());
}

// Starts from the platform's default profile and overrides selected keys, so defaults not named
// here stay in force.
nlohmann::json device_profile_json(const Sandbox &s, const fs::path &caFile) {
    nlohmann::json profile = nlohmann::json::parse(platform::default_profile_text());
    profile["locale"] = "de_DE"; // in the EEA: the consent form is required
    profile["https"]["ca_file"] = caFile.string();
    profile["cloud"]["accounts_folder"] = "accounts"; // in the device folder, not the user's
    profile["ads"]["start_after_ms"] = 0;
    profile["ads"]["load_after_ms"] = 0;
    profile["gamecenter"]["signed_in"] = false; // gkw_initialize brings up the sign-in screen
    // Defined identifiers: a long identifier from the input is refused, not stored.
    profile["gamecenter"]["achievements"] = {"first_win", "ten_wins", "all_levels"};
    // The JSON library reads a braced list as an object only if every element is a pair starting
    // with a string. This one is therefore an array holding "high" and an object, while
    // short_links below becomes an object keyed by link.
    profile["gamecenter"]["leaderboards"] = {"high", {{"id", "low"}, {"order", "low-first"}}};
    profile["dynamic_links"]["short_links"] = {
        {"https://game.page.link/abc", "https://example.com/level/3"},
        {"https://game.page.link/bad", "not a URL"}};
    // The fuzzer answers the screens itself, from its input; two kinds are also answered by
    // the device a moment later, so both answers race.
    nlohmann::json screens = nlohmann::json::object();
    for (const char *kind :
         {"consent-form", "privacy-options", "rewarded-ad", "tracking-prompt",
          "notification-prompt", "purchase-sheet", "ask-to-buy", "game-center-sign-in",
          "game-center-achievements", "game-center-leaderboard", "test-screen"})
        screens[kind] = {{"button", "manual"}};
    screens["review-prompt"] = {{"after_ms", 2}};
    screens["interstitial-ad"] = {{"button", "close"}, {"after_ms", 1}};
    // Replaces the whole "screens" entry, so screen settings from the default profile do not carry
    // over.
    profile["screens"] = screens;
    (void)s;
    return profile;
}

Sandbox make_sandbox() {
    Sandbox s;
    std::string pattern = (fs::temp_directory_path() / "trel-fuzz-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    s.root = pattern;
    s.device = s.root / "device";
    s.bundle = s.root / "bundle";
    fs::create_directories(s.device);
    fs::create_directories(s.bundle);
    fs::create_directories(s.root / "data");

    fs::path source = TREL_SOURCE_DIR;
    copy_resource(source / "games" / "Products.storekit", s.bundle / "Products.storekit");
    for (const char *name : {"GoogleService-Info.plist", "remote_config_template.json"})
        copy_resource(source / "games" / "bundle" / name, s.bundle / name);

    static const test::Certificates certificates = test::make_certificates("trel fuzz CA");
    fs::path caFile = s.root / "ca.pem";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything below can use it.
    std::ofstream(caFile) << certificates.caPem;
    // Made once and never destroyed: the session's transfers may outlive everything else.
    static std::string *base = new std::string;
    // A request that announces a body it never sends (a fuzzed Content-Length) holds its
    // connection for a second, not ten.
    static auto *server = new test::TlsTestServer(
        certificates, [](const test::HttpRequest &request) { return answer(request, *base); },
        std::chrono::seconds(1));
    *base = "https://127.0.0.1:" + std::to_string(server->port());
    s.server = *base;

    std::ofstream(s.device / "device.json") << device_profile_json(s, caFile).dump(4);

    // setenv copies its value, so the temporary strings used here may go away afterwards.
    setenv("TREL_DEVICE", s.device.c_str(), 1);
    setenv("TREL_BUNDLE", s.bundle.c_str(), 1);
    setenv("XDG_DATA_HOME", (s.root / "data").c_str(), 1);
    static auto *proxy = new TunnelProxy(server->port());
    std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy->port());
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(name, proxyUrl.c_str(), 1);
    for (const char *name : {"no_proxy", "NO_PROXY"})
        unsetenv(name);
    return s;
}

} // namespace

const Sandbox &sandbox() {
    // Initialised once even with concurrent callers. If make_sandbox() throws, the pointer stays
    // uninitialised and the next call tries again.
    static const Sandbox *s = new Sandbox(make_sandbox());
    static const bool removed = [] {
        // The object behind s is never deleted, so its root is still readable in this handler.
        // remove_all gets an error_code because an exception leaving an atexit handler would
        // terminate the process. Handlers do not run after abort(), so a crash leaves the folder
        // behind.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(s->root, ec);
        });
        return true;
    }();
    (void)removed;
    return *s;
}

} // namespace trel::fuzz

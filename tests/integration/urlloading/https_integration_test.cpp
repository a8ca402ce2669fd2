// HTTPS against a real TLS server on 127.0.0.1 that the test starts with a throw-away
// certificate: the exported functions over the shared session (trusting the certificate
// through the device profile), and private sessions for limits and session behaviour.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/trel_api.h"
#include "platform/core/log.hpp"
#include "platform/network/network.hpp"
#include "platform/urlloading/curl_url_session.hpp"
#include "services/qohttps/Qohttps.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"
#include "tls_test_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace trel {
namespace {

using test::HttpReply;
using test::HttpRequest;

std::string binary_body(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 7 + n) % 256);
    return out;
}

const std::string kPlainText = std::string(2000, 'z') + " compressed on the wire";

// A DNS answer "no such name" to a DNS-over-HTTPS query: the query's id and question back.
std::string nxdomain(const std::string &query) {
    if (query.size() < 12)
        return {};
    size_t at = 12;
    while (at < query.size() && query[at] != 0)
        at += static_cast<unsigned char>(query[at]) + 1;
    at += 5; // the root label, QTYPE, QCLASS
    if (at > query.size())
        return {};
    std::string out = query.substr(0, at);
    out[2] = static_cast<char>(0x81); // QR, RD
    out[3] = static_cast<char>(0x83); // RA, NXDOMAIN
    out[4] = 0, out[5] = 1;           // one question
    for (int i = 6; i < 12; ++i)
        out[i] = 0;
    return out;
}

std::atomic<int> g_dnsQueries{0};
std::atomic<int> g_hangs{0}; // requests for /hang that reached a server

HttpReply route(const HttpRequest &req) {
    const std::string &t = req.target;
    HttpReply r;
    auto starts = [&](const char *prefix) { return t.rfind(prefix, 0) == 0; };
    if (starts("/bytes/")) {
        r.headers = {{"Content-Type", "application/octet-stream"}};
        r.body = binary_body(std::strtoul(t.c_str() + 7, nullptr, 10));
    } else if (starts("/close-after/")) { // answered late, then the connection closes
        r.delayMs = std::atoi(t.c_str() + 13);
        r.headers = {{"Connection", "close"}};
        r.body = "late";
    } else if (t == "/empty") {
    } else if (starts("/status/")) {
        r.status = std::atoi(t.c_str() + 8);
        r.body = "status " + std::to_string(r.status);
    } else if (t == "/echo") {
        r.headers = {{"Content-Type", "text/plain"}};
        r.body = req.head;
    } else if (starts("/redirect?to=")) {
        r.status = 302;
        r.headers = {{"Location", t.substr(13)}};
    } else if (t == "/loop") {
        r.status = 302;
        r.headers = {{"Location", "/loop"}};
    } else if (t == "/endless-headers") {
        r.kind = HttpReply::Kind::EndlessHeaders;
    } else if (t == "/endless-body") {
        r.kind = HttpReply::Kind::EndlessBody;
    } else if (t == "/declared-huge") {
        r.kind = HttpReply::Kind::EndlessBody;
        r.declaredLength = 1ULL << 40;
    } else if (t == "/hang") {
        g_hangs.fetch_add(1);
        r.kind = HttpReply::Kind::Hang;
    } else if (t == "/slow") {
        r.delayMs = 300;
        r.body = "slow";
    } else if (t == "/dup") {
        r.headers = {{"X-Dup", "a"}, {"x-dup", "b"}, {"X-Latin", "caf\xE9"}};
    } else if (t == "/set-cookie") {
        r.headers = {{"Set-Cookie", "session=abc; Path=/"}};
    } else if (t == "/gzip") {
        r.headers = {{"Content-Encoding", "gzip"}};
        r.body = test::gzip(kPlainText);
    } else if (t == "/dns-query" && req.method == "POST") {
        g_dnsQueries.fetch_add(1);
        r.headers = {{"Content-Type", "application/dns-message"}};
        r.body = nxdomain(req.body);
    } else {
        r.status = 404;
    }
    return r;
}

// Certificates, servers and a device folder whose profile trusts the test authority; made
// before anything reads the device profile.
struct World {
    fs::path dir;
    test::Certificates trusted = test::make_certificates("trel test authority");
    test::Certificates untrusted = test::make_certificates("trel unknown authority");
    std::unique_ptr<test::TlsTestServer> server;
    std::unique_ptr<test::TlsTestServer> stranger; // certificate from the unknown authority
    std::string caFile() const { return (dir / "ca.pem").string(); }
};
World *g_world = nullptr;

class HttpsEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        g_world = new World;
        g_world->dir = fs::temp_directory_path() / ("trel-https-" + std::to_string(getpid()));
        fs::create_directories(g_world->dir);
        std::ofstream(g_world->caFile()) << g_world->trusted.caPem;
        std::ofstream(g_world->dir / "device.json")
            << R"({"https": {"ca_file": ")" << g_world->caFile() << "\"}}";
        setenv("TREL_DEVICE", g_world->dir.c_str(), 1);
        g_world->server = std::make_unique<test::TlsTestServer>(g_world->trusted, route);
        g_world->stranger = std::make_unique<test::TlsTestServer>(g_world->untrusted, route);
    }
    void TearDown() override {
        g_world->server->stop();
        g_world->stranger->stop();
        fs::remove_all(g_world->dir);
    }
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new HttpsEnvironment);

std::string url(std::string_view path) {
    return g_world->server->url(path);
}

// Polls like the scripts' frame loop, bounded.
int wait_done(int (*status)(int), int id, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int s;
    while ((s = status(id)) == 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    return s;
}
int wait_shared(int id) {
    return wait_done(qohttps_get_request_status, id);
}

int create(const std::string &u, const char *headers = "") {
    return qohttps_create_request_https(nullptr, u.c_str(), headers);
}

std::string body_of(int id) {
    size_t length = 0;
    const void *p = qohttps_get_https_response_data(id, &length);
    return std::string(static_cast<const char *>(p), length);
}

struct HttpsShared : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(qohttps_init_service()); }
};

TEST_F(HttpsShared, ABinaryBodyComesBackWholeWithItsExactLength) {
    for (size_t n : {1u, 5000u, 70000u}) {
        int id = create(url("/bytes/" + std::to_string(n)));
        ASSERT_EQ(wait_shared(id), 0) << n;
        EXPECT_EQ(qohttps_get_https_response_code(id), 200);
        std::string body = body_of(id);
        EXPECT_EQ(body.size(), n);
        EXPECT_EQ(body, binary_body(n)) << n;
        std::string headers = qohttps_get_https_response_headers(id);
        EXPECT_NE(headers.find("Content-Type:application/octet-stream\n"), std::string::npos)
            << headers;
        EXPECT_NE(headers.find("Content-Length:" + std::to_string(n) + "\n"), std::string::npos);
        qohttps_delete_request(id);
    }
}

TEST_F(HttpsShared, AnEmptyBodyHasLengthZero) {
    int id = create(url("/empty"));
    ASSERT_EQ(wait_shared(id), 0);
    size_t length = 99;
    qohttps_get_https_response_data(id, &length);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(qohttps_get_https_response_code(id), 200);
    qohttps_delete_request(id);
}

TEST_F(HttpsShared, NotFoundIsADoneRequestWithCode404) {
    int id = create(url("/status/404"));
    EXPECT_EQ(wait_shared(id), 0);
    EXPECT_EQ(qohttps_get_https_response_code(id), 404);
    EXPECT_EQ(body_of(id), "status 404");
    qohttps_delete_request(id);
}

int refused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd); // nothing listens there now
    return ntohs(addr.sin_port);
}

TEST_F(HttpsShared, TransportFailuresGive9201AndStoreNothing) {
    struct Case {
        std::string url;
        int code; // the session's error code in the log line
    } cases[] = {
        {"https://127.0.0.1:" + std::to_string(refused_port()) + "/", 7},
        {g_world->stranger->url("/bytes/10"), 60}, // untrusted certificate
        {"ftp://127.0.0.1:" + std::to_string(g_world->server->port()) + "/", 1},
        {"file:///etc/hostname", 1},
        {url("/redirect?to=file:///etc/hostname"), 1},
        {url("/redirect?to=ftp://127.0.0.1/x"), 1},
        {url("/loop"), 47},
        {url("/endless-headers"), 63},
        {"127.0.0.1:" + std::to_string(g_world->server->port()) + "/bytes/1", 3},
        {url("/a b"), 3},
        {url("/caf\xC3\xA9"), 3},
    };
    for (const Case &c : cases) {
        test::LogCapture log;
        int id = create(c.url);
        ASSERT_GT(id, 0);
        EXPECT_EQ(wait_shared(id), 9201) << c.url;
        EXPECT_EQ(qohttps_get_https_response_code(id), -1) << c.url;
        EXPECT_STREQ(qohttps_get_https_response_headers(id), "");
        // The request fails first and the line follows, from the session's thread; libcurl's
        // own reason comes after the message, in parentheses.
        std::string expect =
            "_block_invoke - HTTPS error: code:" + std::to_string(c.code) + " url:" + c.url + " (";
        EXPECT_TRUE(log.wait_for(expect)) << log.text();
        qohttps_delete_request(id);
    }
}

// The lines of the echoed request head.
std::vector<std::string> echoed_lines(const std::string &headerBlock) {
    int id = create(url("/echo"), headerBlock.c_str());
    EXPECT_EQ(wait_shared(id), 0);
    std::string head = body_of(id);
    qohttps_delete_request(id);
    std::vector<std::string> lines;
    size_t at = 0, end;
    while ((end = head.find("\r\n", at)) != std::string::npos && end > at) {
        lines.push_back(head.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

bool has(const std::vector<std::string> &lines, const std::string &line) {
    for (const std::string &l : lines)
        if (l == line)
            return true;
    return false;
}

TEST_F(HttpsShared, HeaderLinesReachTheServerAsParsed) {
    std::vector<std::string> lines = echoed_lines(" \tX-Spaced \t: \t spaced value\t \n"
                                                  "X-Colon: a:b:c\n"
                                                  "no colon at all\n"
                                                  "X-Repeat: first\n"
                                                  "x-repeat: second\n"
                                                  "X-Empty:\n");
    EXPECT_TRUE(has(lines, "X-Spaced: spaced value"));
    EXPECT_TRUE(has(lines, "X-Colon: a:b:c"));
    EXPECT_TRUE(has(lines, "x-repeat: second"));
    EXPECT_FALSE(has(lines, "X-Repeat: first"));
    EXPECT_TRUE(has(lines, "X-Empty:"));
    for (const std::string &l : lines)
        EXPECT_EQ(l.find("no colon"), std::string::npos) << l;
}

TEST_F(HttpsShared, NoHeaderValuePutsALineBreakOnTheWire) {
    std::vector<std::string> lines =
        echoed_lines("X-Windows: crlf ending\r\nX-Inject: a\rInjected: yes\n\rX-Bad: v\n");
    EXPECT_TRUE(has(lines, "X-Windows: crlf ending"));
    EXPECT_TRUE(has(lines, "X-Inject: a Injected: yes"));
    for (const std::string &l : lines) {
        EXPECT_NE(l.rfind("Injected", 0), 0u) << l;
        EXPECT_EQ(l.find('\r'), std::string::npos);
        EXPECT_EQ(l.find("X-Bad"), std::string::npos);
    }
}

TEST_F(HttpsShared, DeleteAndForget) {
    int forgotten = create(url("/bytes/10"));
    int deleted = create(url("/bytes/20"));
    ASSERT_EQ(wait_shared(forgotten), 0);
    ASSERT_EQ(wait_shared(deleted), 0);

    qohttps_delete_https_response(forgotten);
    EXPECT_EQ(qohttps_get_request_status(forgotten), 0);
    EXPECT_EQ(qohttps_get_https_response_code(forgotten), -1);
    size_t length = 3;
    EXPECT_STREQ(static_cast<const char *>(qohttps_get_https_response_data(forgotten, &length)),
                 "");
    EXPECT_EQ(length, 3u);

    qohttps_delete_request(deleted);
    EXPECT_EQ(qohttps_get_request_status(deleted), -1);
    EXPECT_EQ(qohttps_get_https_response_code(deleted), -1);
    EXPECT_STREQ(qohttps_get_https_response_headers(deleted), "");
    qohttps_delete_request(forgotten);
}

TEST_F(HttpsShared, ASecondInitWhileRequestsAreInFlight) {
    int before = create(url("/bytes/10"));
    ASSERT_EQ(wait_shared(before), 0);
    std::vector<int> inFlight;
    for (int i = 0; i < 3; ++i)
        inFlight.push_back(create(url("/slow")));
    EXPECT_TRUE(qohttps_init_service());
    EXPECT_EQ(qohttps_get_https_response_code(before), -1);
    for (int id : inFlight) {
        ASSERT_EQ(wait_shared(id), 0);
        EXPECT_EQ(qohttps_get_https_response_code(id), 200);
        EXPECT_EQ(body_of(id), "slow");
        qohttps_delete_request(id);
    }
    qohttps_delete_request(before);
}

TEST_F(HttpsShared, AHundredRequestsInParallel) {
    std::vector<int> ids;
    for (int i = 0; i < 100; ++i)
        ids.push_back(create(url("/bytes/" + std::to_string(100 + i * 37))));
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(wait_done(qohttps_get_request_status, ids[i], 60s), 0) << i;
        EXPECT_EQ(body_of(ids[i]), binary_body(100 + static_cast<size_t>(i) * 37)) << i;
    }
    for (int id : ids)
        qohttps_delete_request(id);
}

TEST_F(HttpsShared, RedirectsAreFollowedAndCookiesKept) {
    int id = create(url("/redirect?to=/bytes/10"));
    ASSERT_EQ(wait_shared(id), 0);
    EXPECT_EQ(qohttps_get_https_response_code(id), 200);
    EXPECT_EQ(body_of(id), binary_body(10));
    std::string headers = qohttps_get_https_response_headers(id);
    EXPECT_EQ(headers.find("Location:"), std::string::npos) << "only the final response's";
    qohttps_delete_request(id);

    int set = create(url("/set-cookie"));
    ASSERT_EQ(wait_shared(set), 0);
    qohttps_delete_request(set);
    EXPECT_TRUE(has(echoed_lines(""), "Cookie: session=abc"));
}

TEST_F(HttpsShared, CompressedBodiesAreDecoded) {
    int id = create(url("/gzip"));
    ASSERT_EQ(wait_shared(id), 0);
    EXPECT_EQ(body_of(id), kPlainText);
    qohttps_delete_request(id);
}

TEST_F(HttpsShared, OneAcceptEncodingFieldOffersTheDecodableCodingsUnlessTheScriptsGiveTheirs) {
    auto acceptEncoding = [](const std::vector<std::string> &lines) {
        std::vector<std::string> found;
        for (const std::string &l : lines)
            if (l.size() > 16 && strncasecmp(l.c_str(), "Accept-Encoding:", 16) == 0)
                found.push_back(l);
        return found;
    };
    std::vector<std::string> offered = acceptEncoding(echoed_lines("X-Other: 1\n"));
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_NE(offered[0].find("gzip"), std::string::npos) << offered[0];
    EXPECT_NE(offered[0].find("deflate"), std::string::npos) << offered[0];

    std::vector<std::string> own = acceptEncoding(echoed_lines("accept-encoding: identity\n"));
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0], "accept-encoding: identity");
}

TEST_F(HttpsShared, RepeatedFieldsAreJoinedAndNonUtf8BytesReadAsLatin1) {
    int id = create(url("/dup"));
    ASSERT_EQ(wait_shared(id), 0);
    std::string headers = qohttps_get_https_response_headers(id);
    EXPECT_NE(headers.find("X-Dup:a, b\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("X-Latin:caf\xC3\xA9\n"), std::string::npos) << headers;
    qohttps_delete_request(id);
}

TEST_F(HttpsShared, NullArgumentsAndHugeHeaderBlocks) {
    EXPECT_EQ(qohttps_create_request_https(nullptr, nullptr, ""), -1);
    int noHeaders = qohttps_create_request_https(nullptr, url("/bytes/3").c_str(), nullptr);
    ASSERT_EQ(wait_shared(noHeaders), 0);
    EXPECT_STREQ(static_cast<const char *>(qohttps_get_https_response_data(noHeaders, nullptr)),
                 binary_body(3).c_str());
    qohttps_delete_request(noHeaders);

    std::string huge;
    while (huge.size() < (2u << 20))
        huge += "X-Field-" + std::to_string(huge.size()) + ": " + std::string(100, 'v') + "\n";
    int id = create(url("/echo"), huge.c_str());
    EXPECT_EQ(wait_shared(id), 9201);
    qohttps_delete_request(id);
}

// Private sessions: limits, time-outs and name resolution set for the test.
struct HttpsSession : ::testing::Test {
    platform::UrlSessionOptions options() {
        platform::UrlSessionOptions o;
        o.caFile = g_world->caFile();
        return o;
    }
};

struct Client {
    QoRequestManager registry;
    platform::CurlUrlSession session;
    Qohttps https{session, registry};
    explicit Client(platform::UrlSessionOptions o) : session(std::move(o)) { https.initService(); }
    int get(const std::string &u, const std::string &headers = "") {
        int id = https.createRequestHttps(u.c_str(), headers.c_str());
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (registry.getRequestStatus(id) == 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        return id;
    }
    std::string errorMsg(int id) {
        auto request = registry.find(id);
        return request && request->mErrorMsg() ? *request->mErrorMsg() : "";
    }
};

TEST_F(HttpsSession, AnUnknownHostGives9201) {
    platform::UrlSessionOptions o = options();
    o.dohUrl = url("/dns-query"); // names are resolved by the test server: no outside DNS
    Client client(o);
    int id = client.get("https://unknown.invalid/x");
    EXPECT_EQ(client.registry.getRequestStatus(id), 9201);
    EXPECT_EQ(client.https.responseCode(id), -1);
    EXPECT_EQ(client.errorMsg(id), "code:6 url:https://unknown.invalid/x");
    EXPECT_GT(g_dnsQueries.load(), 0) << "the name went to the test's resolver";
}

TEST_F(HttpsSession, AUrlLibcurlCannotParseFailsWith3) {
    Client client(options());
    int good = client.get(url("/bytes/1")); // its origin is known from here on
    EXPECT_EQ(client.registry.getRequestStatus(good), 0);
    std::string port = std::to_string(g_world->server->port());
    for (const std::string &u :
         {std::string("https://127.0.0.1:99999/"), "https://127.0.0.1;" + port + "/",
          "https:////127.0.0.1:" + port + "/", std::string("https://?x")}) {
        int id = client.get(u);
        EXPECT_EQ(client.registry.getRequestStatus(id), 9201) << u;
        EXPECT_EQ(client.errorMsg(id), "code:3 url:" + u);
    }
}

TEST_F(HttpsSession, BodiesOverTheLimitFail) {
    platform::UrlSessionOptions o = options();
    o.maxBodyBytes = 1 << 20;
    Client client(o);
    int atLimit = client.get(url("/bytes/" + std::to_string(1 << 20)));
    EXPECT_EQ(client.registry.getRequestStatus(atLimit), 0);
    size_t length = 0;
    client.https.responseData(atLimit, &length);
    EXPECT_EQ(length, 1u << 20);
    for (const char *path : {"/endless-body", "/declared-huge"}) {
        int id = client.get(url(path));
        EXPECT_EQ(client.registry.getRequestStatus(id), 9201) << path;
        EXPECT_EQ(client.errorMsg(id).rfind("code:63 ", 0), 0u) << client.errorMsg(id);
    }
}

// A request line or a field block of tens of kilobytes goes out whole: a request left half
// sent would wait for an answer until the idle time-out.
TEST_F(HttpsSession, ALongRequestLineOrFieldBlockIsSentWhole) {
    platform::UrlSessionOptions o = options();
    o.idleTimeoutSeconds = 2;
    Client client(o);
    for (std::size_t n : {20000u, 40000u, 60000u}) {
        int id = client.get(url("/unknown/" + std::string(n, 'q')));
        EXPECT_EQ(client.registry.getRequestStatus(id), 0)
            << n << ": " << client.errorMsg(id).substr(0, 80);
        EXPECT_EQ(client.https.responseCode(id), 404) << n;
    }
    std::string fields;
    while (fields.size() < 50000)
        fields += "X-Field-" + std::to_string(fields.size()) + ": " + std::string(60, 'v') + "\n";
    int id = client.get(url("/echo"), fields);
    ASSERT_EQ(client.registry.getRequestStatus(id), 0) << client.errorMsg(id);
    std::size_t length = 0;
    const char *echoed = static_cast<const char *>(client.https.responseData(id, &length));
    EXPECT_NE(std::string_view(echoed, length).find("X-Field-0: " + std::string(60, 'v')),
              std::string_view::npos);
    EXPECT_GT(length, fields.size()) << "every field reached the server";
}

TEST_F(HttpsSession, ASilentServerTimesOut) {
    platform::UrlSessionOptions o = options();
    o.idleTimeoutSeconds = 1;
    Client client(o);
    auto start = std::chrono::steady_clock::now();
    int id = client.get(url("/hang"));
    EXPECT_EQ(client.registry.getRequestStatus(id), 9201);
    EXPECT_EQ(client.errorMsg(id).rfind("code:28 ", 0), 0u) << client.errorMsg(id);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

// A transfer under way when the device goes offline fails as a lost connection fails it; one
// started offline fails to connect and sends nothing; back online, transfers go through.
TEST_F(HttpsSession, TransfersUnderWayAreCutWhenTheDeviceGoesOffline) {
    test::TlsTestServer server(g_world->trusted, route);
    Client client(options());
    struct BackOnline {
        ~BackOnline() { platform::set_device_network_online(true); }
    } backOnline;
    int hangs = g_hangs.load();
    int running = client.https.createRequestHttps(server.url("/hang").c_str(), "");
    // The server holds the request without an answer for 10 s.
    auto deadline = std::chrono::steady_clock::now() + 8s;
    while (g_hangs.load() == hangs && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(g_hangs.load(), hangs + 1) << "the request reached the server";
    ASSERT_EQ(client.registry.getRequestStatus(running), 1);

    platform::set_device_network_online(false);
    while (client.registry.getRequestStatus(running) == 1 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(client.registry.getRequestStatus(running), 9201);
    EXPECT_EQ(client.errorMsg(running), "code:56 url:" + server.url("/hang"));
    EXPECT_EQ(client.https.responseCode(running), -1);

    int offline = client.get(server.url("/bytes/1"));
    EXPECT_EQ(client.registry.getRequestStatus(offline), 9201);
    EXPECT_EQ(client.errorMsg(offline), "code:7 url:" + server.url("/bytes/1"));
    EXPECT_EQ(server.requestsServed(), 0u) << "nothing was sent offline";

    platform::set_device_network_online(true);
    int online = client.get(server.url("/bytes/1"));
    EXPECT_EQ(client.registry.getRequestStatus(online), 0);
    EXPECT_EQ(client.https.responseCode(online), 200);
    EXPECT_EQ(server.requestsServed(), 1u);
}

TEST_F(HttpsSession, ConnectionsAreReusedAndBoundedPerHost) {
    test::TlsTestServer server(g_world->trusted, route);
    Client client(options());
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(client.registry.getRequestStatus(client.get(server.url("/bytes/100"))), 0);
    EXPECT_EQ(server.connectionsAccepted(), 1u);

    std::vector<int> ids;
    for (int i = 0; i < 40; ++i)
        ids.push_back(client.https.createRequestHttps(server.url("/slow").c_str(), ""));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int id : ids) {
        while (client.registry.getRequestStatus(id) == 1 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(client.registry.getRequestStatus(id), 0);
    }
    EXPECT_LE(server.connectionsAccepted(), 6u);
}

TEST_F(HttpsSession, HandlersRunOnTheSessionThreadAndEndWithTheSession) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<int> codes;
    auto handler = [&](const platform::UrlError *error, platform::UrlResponse &&response) {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        codes.push_back(error ? -error->code : response.statusCode);
    };
    {
        platform::CurlUrlSession session(options());
        session.start(platform::UrlRequest(url("/bytes/1")), handler);
        session.start(platform::UrlRequest(url("/status/500")), handler);
        auto finished = [&] {
            std::lock_guard lock(mutex);
            return codes.size();
        };
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (finished() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        session.start(platform::UrlRequest(url("/hang")), handler);
    } // the hanging transfer ends with the session
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{-42, 200, 500}));
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// A game process that exits while transfers run ends cleanly: the TLS library's state is not
// freed under the session's thread, which used to crash the exit (SIGSEGV) or hang it.
TEST(HttpsExit, AProcessThatExitsWhileTransfersRunEndsCleanly) {
    for (int run = 0; run < 3; ++run) {
        test::ChildProcess peer({TREL_HTTPS_PEER, url("/close-after/")}, g_world->dir, true);
        EXPECT_TRUE(peer.waitFor("exiting"));
        EXPECT_EQ(peer.wait(), 0) << "run " << run;
    }
}

} // namespace
} // namespace trel

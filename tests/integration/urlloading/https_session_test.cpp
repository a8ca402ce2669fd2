// HTTPS over private sessions against the test's TLS server (https_world.hpp): limits,
// time-outs, name resolution, the network switch, connection reuse and the session's thread.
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
#include "https_world.hpp"
#include "platform/core/log.hpp"
#include "platform/network/network.hpp"
#include "platform/urlloading/curl_url_session.hpp"
#include "services/qohttps/Qohttps.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"
#include "tls_test_server.hpp"

using namespace std::chrono_literals;

namespace trel {
namespace {

using namespace https_test;

// A client from plain options would refuse the test server, whose certificate comes from a
// throw-away authority. Tests therefore start from these options and change the one setting they
// are about.
struct HttpsSession : ::testing::Test {
    platform::UrlSessionOptions options() {
        platform::UrlSessionOptions o;
        o.caFile = g_world->caFile();
        return o;
    }
};

// A private stack of registry, session and service, apart from the shared one behind the C API.
// The member order matters: https is built from the other two, so they are declared before it and
// outlive it.
struct Client {
    QoRequestManager registry;
    platform::CurlUrlSession session;
    Qohttps https{session, registry};
    explicit Client(platform::UrlSessionOptions o) : session(std::move(o)) { https.initService(); }
    // Creates the request, then polls while its status is 1, which means still running. After 20 s
    // it returns the id anyway, so a stuck transfer shows up as a failed status check in the
    // caller and not as a hang.
    int get(const std::string &u, const std::string &headers = "") {
        int id = https.createRequestHttps(u.c_str(), headers.c_str());
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (registry.getRequestStatus(id) == 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        return id;
    }
    // Gives an empty string both for an id the registry does not know and for a request without a
    // message, so callers can compare without testing for null.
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
    // Status 9201 says that the transfer failed; the reason is libcurl's own code inside the
    // message, here 6, host not resolved. No response arrived, hence the response code of -1.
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
    // In turn: a port above 65535, a semicolon where the colon belongs, too many slashes, and no
    // host at all. Code 3 is libcurl's malformed URL, and the message must repeat the text just as
    // it was given.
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
    // The limit is inclusive: a body of exactly 1048576 bytes still succeeds and arrives in full.
    o.maxBodyBytes = 1 << 20;
    Client client(o);
    int atLimit = client.get(url("/bytes/" + std::to_string(1 << 20)));
    EXPECT_EQ(client.registry.getRequestStatus(atLimit), 0);
    size_t length = 0;
    client.https.responseData(atLimit, &length);
    EXPECT_EQ(length, 1u << 20);
    // The first path sends no length, so the excess can be noticed only by counting bytes as they
    // come. The second announces 2^40 bytes in its header. Both must end with libcurl's code 63,
    // file size exceeded.
    for (const char *path : {"/endless-body", "/declared-huge"}) {
        int id = client.get(url(path));
        EXPECT_EQ(client.registry.getRequestStatus(id), 9201) << path;
        // rfind with position 0 is a prefix test, and the space after 63 keeps a longer number
        // from matching.
        EXPECT_EQ(client.errorMsg(id).rfind("code:63 ", 0), 0u) << client.errorMsg(id);
    }
}

// A request line or a field block of tens of kilobytes goes out whole: a request left half
// sent would wait for an answer until the idle time-out.
TEST_F(HttpsSession, ALongRequestLineOrFieldBlockIsSentWhole) {
    platform::UrlSessionOptions o = options();
    o.idleTimeoutSeconds = 2;
    Client client(o);
    // Each size is more than the 16384 bytes one TLS record can hold, so the request line cannot
    // leave in a single record.
    for (std::size_t n : {20000u, 40000u, 60000u}) {
        int id = client.get(url("/unknown/" + std::string(n, 'q')));
        // A 404 is still a completed transfer: the status is 0 and the HTTP code is reported
        // separately.
        EXPECT_EQ(client.registry.getRequestStatus(id), 0)
            << n << ": " << client.errorMsg(id).substr(0, 80);
        EXPECT_EQ(client.https.responseCode(id), 404) << n;
    }
    std::string fields;
    // The current size serves as the field number, which keeps the names distinct: the first line,
    // X-Field-0, takes 72 bytes, so the next is X-Field-72.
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
    // The server would drop the silent connection by itself after 10 s. Ending within 8 s shows
    // that the client's one-second limit did it, reported as code 28, timed out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

// A transfer under way when the device goes offline fails as a lost connection fails it; one
// started offline fails to connect and sends nothing; back online, transfers go through.
TEST_F(HttpsSession, TransfersUnderWayAreCutWhenTheDeviceGoesOffline) {
    // A server of its own, so that its request count starts at zero whatever other tests have
    // sent.
    test::TlsTestServer server(g_world->trusted, route);
    Client client(options());
    // The network switch is global to the process, and a failed ASSERT leaves the test early. The
    // destructor puts the switch back on either way, so later tests do not run offline.
    struct BackOnline {
        ~BackOnline() { platform::set_device_network_online(true); }
    } backOnline;
    // The counter is shared by the whole test program, so only its increase means anything here.
    int hangs = g_hangs.load();
    int running = client.https.createRequestHttps(server.url("/hang").c_str(), "");
    // The server holds the request without an answer for 10 s.
    auto deadline = std::chrono::steady_clock::now() + 8s;
    // Going offline before the request has arrived would test a failed connect and not a cut
    // transfer.
    while (g_hangs.load() == hangs && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(g_hangs.load(), hangs + 1) << "the request reached the server";
    ASSERT_EQ(client.registry.getRequestStatus(running), 1);

    platform::set_device_network_online(false);
    // This shares the 8 s deadline above, which is shorter than the server's 10 s hold, so the
    // failure seen here is not the server hanging up.
    while (client.registry.getRequestStatus(running) == 1 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(client.registry.getRequestStatus(running), 9201);
    // Code 56 is libcurl's receive error, unlike the 7, could not connect, expected below for a
    // request started offline.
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
    // Each request finishes before the next begins, so a single kept-alive connection can carry
    // all ten.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(client.registry.getRequestStatus(client.get(server.url("/bytes/100"))), 0);
    EXPECT_EQ(server.connectionsAccepted(), 1u);

    std::vector<int> ids;
    // Started together, and each answered after 300 ms, so they compete for connections. Over six
    // connections, 40 requests take seven rounds, about 2.1 s, far inside the 30 s allowed for the
    // whole batch.
    for (int i = 0; i < 40; ++i)
        ids.push_back(client.https.createRequestHttps(server.url("/slow").c_str(), ""));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int id : ids) {
        while (client.registry.getRequestStatus(id) == 1 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(client.registry.getRequestStatus(id), 0);
    }
    // The count covers the server's whole life, including the connection left from the first loop.
    EXPECT_LE(server.connectionsAccepted(), 6u);
}

TEST_F(HttpsSession, HandlersRunOnTheSessionThreadAndEndWithTheSession) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<int> codes;
    // Runs on the session's thread while the test thread reads the same containers, hence the
    // lock. Errors are stored negated so that libcurl codes and HTTP statuses can share one list
    // without being confused.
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
        // Both short transfers must be over before the hanging one starts; otherwise the end of
        // the session could cut them too and change the expected codes.
        while (finished() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        session.start(platform::UrlRequest(url("/hang")), handler);
    } // the hanging transfer ends with the session
    // Read without the lock, which relies on the session's destructor returning after its last
    // handler call. The first two transfers may finish in either order, so the codes are sorted;
    // -42, aborted by callback, is the hanging transfer.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{-42, 200, 500}));
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

} // namespace
} // namespace trel

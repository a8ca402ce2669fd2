// HTTPS against a real TLS server on 127.0.0.1 that the test starts with a throw-away
// certificate (https_world.hpp): the exported functions over the shared session, trusting the
// certificate through the device profile; and a game process that exits while transfers run.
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace trel {
namespace {

using namespace https_test;

// Each test starts with its own init, and a failed one stops the test before its body runs. Init
// also clears the responses of requests that finished earlier, as the test with a second init
// shows, so a test can read only what it requested itself.
struct HttpsShared : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(qohttps_init_service()); }
};

// The sizes run from a single byte to a body that cannot fit one TLS record: a record carries at
// most 16384 bytes, so 70000 need at least five, and the pieces must be joined in order.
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
        // Header text reads name, colon, value, newline, with no space after the colon. The
        // newline in the search makes the number exact: for 5000, a length of 50000 would not
        // match.
        EXPECT_NE(headers.find("Content-Length:" + std::to_string(n) + "\n"), std::string::npos);
        qohttps_delete_request(id);
    }
}

TEST_F(HttpsShared, AnEmptyBodyHasLengthZero) {
    int id = create(url("/empty"));
    ASSERT_EQ(wait_shared(id), 0);
    // Starts at a value the call has to overwrite, so the zero below is known to be written for an
    // empty body and not left over.
    size_t length = 99;
    qohttps_get_https_response_data(id, &length);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(qohttps_get_https_response_code(id), 200);
    qohttps_delete_request(id);
}

// An HTTP error status is still a completed transfer: the request ends with 0, and the code and
// body stay readable. Only a transport failure gives 9201.
TEST_F(HttpsShared, NotFoundIsADoneRequestWithCode404) {
    int id = create(url("/status/404"));
    EXPECT_EQ(wait_shared(id), 0);
    EXPECT_EQ(qohttps_get_https_response_code(id), 404);
    EXPECT_EQ(body_of(id), "status 404");
    qohttps_delete_request(id);
}

// Finds a port that refuses connections. Binding with port 0 lets the kernel choose a free one,
// getsockname reads which it was, and the socket is closed without ever having listened.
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

// The codes are libcurl's: 7 for a refused connection, 60 for a certificate that fails
// verification, 1 for a protocol that is not allowed, 47 for too many redirects, 63 for exceeding
// a size limit, 3 for a malformed URL. The two redirect cases start at an accepted https URL, so
// they prove that the protocol limit holds for the target of a redirect too.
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
        // Capturing begins before the request exists, so its log line cannot be missed, and a new
        // capture for each case keeps earlier lines out.
        test::LogCapture log;
        int id = create(c.url);
        // Even a malformed URL gets a positive id; the failure shows only in the status. Only a
        // null URL is seen to be refused at creation, with -1.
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
    // A fatal assertion needs a function returning void, so a failure is only recorded here and
    // the callers go on with whatever lines came back.
    EXPECT_EQ(wait_shared(id), 0);
    std::string head = body_of(id);
    qohttps_delete_request(id);
    std::vector<std::string> lines;
    size_t at = 0, end;
    // Stops at the blank line that ends the head, where the next line break sits at the start
    // position. For "A: 1\r\n\r\n" the first break is at 4, the line is kept and the position
    // becomes 6; the next break is at 6 too, so the loop ends.
    while ((end = head.find("\r\n", at)) != std::string::npos && end > at) {
        lines.push_back(head.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// Compares whole lines with case, which the repeated-header test needs to tell "X-Repeat" from
// "x-repeat".
bool has(const std::vector<std::string> &lines, const std::string &line) {
    for (const std::string &l : lines)
        if (l == line)
            return true;
    return false;
}

// Spaces and tabs around name and value are trimmed, the first colon separates them, and a line
// without a colon is dropped. Names match without regard to case, so the later "x-repeat" replaces
// the earlier field, spelling included. An empty value is still sent.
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

// Split at newlines, the input gives three lines, each with a carriage return in another place: at
// the end of a value it is trimmed, inside a value it becomes a space, and before the name it
// causes the whole line to be dropped.
TEST_F(HttpsShared, NoHeaderValuePutsALineBreakOnTheWire) {
    std::vector<std::string> lines =
        echoed_lines("X-Windows: crlf ending\r\nX-Inject: a\rInjected: yes\n\rX-Bad: v\n");
    EXPECT_TRUE(has(lines, "X-Windows: crlf ending"));
    EXPECT_TRUE(has(lines, "X-Inject: a Injected: yes"));
    for (const std::string &l : lines) {
        // Looks only at the start of the line, since the same word is expected inside the value of
        // X-Inject.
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

    // Drops the response but keeps the request: its status stays 0 while the code reads -1.
    // Deleting the request itself makes the status -1 as well.
    qohttps_delete_https_response(forgotten);
    EXPECT_EQ(qohttps_get_request_status(forgotten), 0);
    EXPECT_EQ(qohttps_get_https_response_code(forgotten), -1);
    size_t length = 3;
    EXPECT_STREQ(static_cast<const char *>(qohttps_get_https_response_data(forgotten, &length)),
                 "");
    // With no response stored the length is left untouched, unlike an empty body, which sets it to
    // 0. A caller must not read the length as valid in this case.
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
    // A repeated init discards the stored response of the finished request, but the requests
    // already started must still complete and deliver their bodies.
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

// All requests are created before the first wait. Sizes go from 100 to 3763 bytes in steps of 37,
// so no two are equal and a body delivered to the wrong id fails the comparison.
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
    // The cookie belongs to the session and not to the request that received it: that one is
    // already deleted, and a new request still sends it.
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
        // The prefix with its colon is 16 characters, so a line counts only if something follows
        // it. Case is ignored because the second call gives the name in lower case.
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
    // Exactly one line shows that the caller's field replaces the default offer and is not sent
    // beside it.
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0], "accept-encoding: identity");
}

// Two fields of one name become one line, joined by a comma and a space. In Latin-1 the last
// letter of the second value is the single byte E9, which reads back as the UTF-8 pair C3 A9.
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
    // The length pointer may be null. Comparing as C strings then relies on a terminating zero
    // after the body.
    EXPECT_STREQ(static_cast<const char *>(qohttps_get_https_response_data(noHeaders, nullptr)),
                 binary_body(3).c_str());
    qohttps_delete_request(noHeaders);

    std::string huge;
    // The current size goes into each name, which keeps the names distinct, so the rule that a
    // later field replaces an earlier one cannot shrink the block: X-Field-0 takes 112 bytes and
    // X-Field-112 follows. At 2 MiB or more the request fails like a transport error.
    while (huge.size() < (2u << 20))
        huge += "X-Field-" + std::to_string(huge.size()) + ": " + std::string(100, 'v') + "\n";
    int id = create(url("/echo"), huge.c_str());
    EXPECT_EQ(wait_shared(id), 9201);
    qohttps_delete_request(id);
}

// A game process that exits while transfers run ends cleanly: the TLS library's state is not
// freed under the session's thread, which used to crash the exit (SIGSEGV) or hang it.
TEST(HttpsExit, AProcessThatExitsWhileTransfersRunEndsCleanly) {
    // Repeated because the outcome depends on where the transfers stand when the process exits. A
    // child ended by a signal reports 128 plus its number, so 0 rules out a crash.
    for (int run = 0; run < 3; ++run) {
        test::ChildProcess peer({TREL_HTTPS_PEER, url("/close-after/")}, g_world->dir, true);
        EXPECT_TRUE(peer.waitFor("exiting"));
        EXPECT_EQ(peer.wait(), 0) << "run " << run;
    }
}

} // namespace
} // namespace trel

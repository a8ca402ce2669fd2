// The URL-loading pieces that need no network: request fields, what goes on the wire, which
// URL texts can make a request, and the fake's own contract.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/urlloading/curl_url_session.hpp"
#include "platform/urlloading/fake_url_session.hpp"

namespace trel::platform {
namespace {

TEST(UrlRequest, ALaterFieldOfTheSameNameInAnyCaseReplacesTheEarlierOne) {
    UrlRequest request("https://127.0.0.1/");
    request.set_header("Accept", "a");
    request.set_header("X-B", "b");
    request.set_header("ACCEPT", "c");
    // Three calls leave two fields, and the surviving one has the later call's spelling as well as
    // its value.
    EXPECT_EQ(request.headers(), (HeaderFields{{"ACCEPT", "c"}, {"X-B", "b"}}));
}

TEST(WireHeaderLine, NoFieldPutsALineBreakOnTheWire) {
    struct Case {
        const char *name;
        const char *value;
        // No line means the field is left out, as for an empty name or one with a line break. In a
        // value each CR or LF becomes a space and the end is trimmed, so the CR LF before Injected
        // turns into two spaces. An empty value is written as X-A; because libcurl takes a bare
        // name and colon as an order to remove the header.
        std::optional<std::string> line;
    } cases[] = {
        {"X-A", "1", "X-A: 1"},      {"X-A", "", "X-A;"},
        {"X-A", "1\r", "X-A: 1"},    {"X-A", "a\r\nInjected: yes", "X-A: a  Injected: yes"},
        {"X-A", "a\rb", "X-A: a b"}, {"X-A", "\r\n", "X-A;"},
        {"", "v", std::nullopt},     {"X\r\nInjected", "v", std::nullopt},
        {"X\rY", "v", std::nullopt},
    };
    for (const Case &c : cases) {
        std::optional<std::string> line = curl_detail::wire_header_line(c.name, c.value);
        EXPECT_EQ(line, c.line) << testing::PrintToString(c.name) << " "
                                << testing::PrintToString(c.value);
        if (line) {
            EXPECT_EQ(line->find_first_of("\r\n"), std::string::npos);
        }
    }
}

TEST(CheckUrl, ARequestNeedsAnExplicitSchemeAndPrintableAscii) {
    struct Case {
        const char *url;
        // 0 lets the URL through and 3 refuses it. An escaped %20 passes where a raw space does
        // not, and 1http fails because a scheme has to start with a letter.
        int code;
    } cases[] = {
        {"https://127.0.0.1:8443/a?b=c%20d", 0},
        {"http://localhost/", 0},
        {"ftp://127.0.0.1/", 0}, // made, then refused by the transfer's allowed schemes
        {"127.0.0.1:8443/a", 3},
        {"www.example.com/index.html", 3},
        {"https://127.0.0.1/a b", 3},
        {"https://127.0.0.1/\xC3\xA9", 3},
        {"https://127.0.0.1/\r\n", 3},
        {"", 3},
        {":", 3},
        {"1http://x/", 3},
    };
    for (const Case &c : cases)
        EXPECT_EQ(curl_detail::check_url(c.url), c.code) << testing::PrintToString(c.url);
}

TEST(FakeUrlSession, EachHandlerRunsOnceAndLeftoversEndWithError42) {
    std::vector<std::string> outcomes;
    // A null error marks a response. The lambda holds outcomes by reference, so that vector is
    // declared outside the session's scope and outlives the handler that runs as the session ends.
    auto record = [&](const UrlError *error, UrlResponse &&response) {
        outcomes.push_back(error ? "error " + std::to_string(error->code)
                                 : "status " + std::to_string(response.statusCode));
    };
    {
        FakeUrlSession session;
        session.start(UrlRequest("https://127.0.0.1/1"), record);
        session.start(UrlRequest("https://127.0.0.1/2"), record);
        session.start(UrlRequest("https://127.0.0.1/3"), record);
        // Requests are numbered from 0 in the order they were started. A second answer to request
        // 0 and a failure for the unused number 7 return false and run no handler; request 2 stays
        // open and gets error 42 when the session is destroyed.
        EXPECT_TRUE(session.respond(0, 200, {}, ""));
        EXPECT_FALSE(session.respond(0, 200, {}, ""));
        EXPECT_TRUE(session.fail(1, 6));
        EXPECT_FALSE(session.fail(7, 6));
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"status 200", "error 6", "error 42"}));
}

} // namespace
} // namespace trel::platform

// The URL-loading pieces that need no network: request fields, what goes on the wire, which
// URL texts can make a request, and the fake's own contract.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/device/device.hpp"
#include "platform/urlloading/curl_url_session.hpp"
#include "platform/urlloading/curl_wire.hpp"
#include "platform/urlloading/fake_url_session.hpp"
#include "platform/urlloading/https_profile.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

// Names are compared without regard to case, and the later call wins in full: both its spelling
// "ACCEPT" and its value "c" are kept.
TEST(UrlRequest, ALaterFieldOfTheSameNameInAnyCaseReplacesTheEarlierOne) {
    UrlRequest request("https://127.0.0.1/");
    request.set_header("Accept", "a");
    request.set_header("X-B", "b");
    request.set_header("ACCEPT", "c");
    EXPECT_EQ(request.headers(), (HeaderFields{{"ACCEPT", "c"}, {"X-B", "b"}}));
}

// Like every path in the profile, a relative authorities file is taken from the device
// folder, not from wherever the process was started.
TEST(SessionOptions, TheAuthoritiesFileOfTheProfileIsTakenFromTheDeviceFolder) {
    // None of these authorities files is created, so the path is handed on whether or not the file
    // exists. A relative path is joined to the device folder and an absolute one is kept, while an
    // empty, null or absent entry gives an empty path.
    test::TempDir device;
    struct Case {
        const char *profile;
        std::string caFile;
    } cases[] = {
        {R"({"https": {"ca_file": "ca.pem"}})", (device.path() / "ca.pem").string()},
        {R"({"https": {"ca_file": "certs/ca.pem"}})", (device.path() / "certs/ca.pem").string()},
        {R"({"https": {"ca_file": "/etc/trel/ca.pem"}})", "/etc/trel/ca.pem"},
        {R"({"https": {"ca_file": ""}})", ""},
        {R"({"https": {"ca_file": null}})", ""},
        {R"({})", ""},
    };
    for (const Case &c : cases) {
        device.write("device.json", c.profile);
        // The profile is built anew for each case, after device.json has been rewritten.
        EXPECT_EQ(session_options(DeviceProfile(device.path())).caFile, c.caFile) << c.profile;
    }
}

// A CA file that is a device or a folder is not handed to the TLS library (which would read
// /dev/zero without end): one line, and only the system's authorities.
TEST(SessionOptions, AnAuthoritiesFileThatIsNoRegularFileIsNotHandedOn) {
    test::TempDir device;
    for (const char *file : {"/dev/zero", "/tmp"}) {
        device.write("device.json", std::string(R"({"https": {"ca_file": ")") + file + "\"}}");
        // A new capture for each file, so the count of one line below is for this file alone.
        test::LogCapture log;
        EXPECT_EQ(session_options(DeviceProfile(device.path())).caFile, "") << file;
        ASSERT_EQ(log.lines().size(), 1u) << log.text();
        // The logged line is the text that check_https_profile reports, with "trel: " in front.
        // Change the wording in both tests together.
        EXPECT_EQ(log.lines()[0], std::string("trel: https.ca_file: ") + file +
                                      ": not a regular file; only the system's authorities are "
                                      "trusted");
    }
}

// The check that trel says at start and `trelctl profile` shows: what session_options would do
// with the file, in one line, and nothing logged by the check itself.
TEST(HttpsProfileCheck, SaysWhatTheSessionWouldDoWithTheFileAndLogsNothing) {
    test::TempDir device;
    // One line of a certificate is enough to pass: the check asks whether the file is a regular
    // one that can be read, not whether its contents are any good.
    device.write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
    // The profile says only "missing.pem", but the message must name the full path in the device
    // folder.
    const std::string missing = (device.path() / "missing.pem").string();
    struct Case {
        std::string caFile;
        std::vector<std::string> said;
    } cases[] = {
        {"ca.pem", {}},
        {"/dev/zero",
         {"https.ca_file: /dev/zero: not a regular file; only the system's authorities are "
          "trusted"}},
        {"/tmp",
         {"https.ca_file: /tmp: not a regular file; only the system's authorities are "
          "trusted"}},
        {"missing.pem",
         {"https.ca_file: " + missing +
          " cannot be read; HTTPS requests fail while it is missing"}},
    };
    for (const Case &c : cases) {
        device.write("device.json", R"({"https": {"ca_file": ")" + c.caFile + "\"}}");
        test::LogCapture log;
        // Problems go into the caller's list instead of the log. The list is new for each case,
        // and stays empty when the file is fine.
        std::vector<std::string> problems;
        check_https_profile(DeviceProfile(device.path()), problems);
        EXPECT_EQ(problems, c.said) << c.caFile;
        EXPECT_EQ(log.text(), "") << c.caFile;
    }
}

// A carriage return or line feed in a value becomes a blank, and those at the end are dropped:
// "a\r\nInjected: yes" stays one line with two blanks in it. This also cleans up the "\r" that
// applyHeaderBlock leaves in a value. A value with nothing left is written "X-A;", the form
// libcurl takes for a field sent empty. A bad name cannot be mended this way, so the whole field
// is left out.
TEST(WireHeaderLine, NoFieldPutsALineBreakOnTheWire) {
    struct Case {
        const char *name;
        const char *value;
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
        // Checked apart from the expected texts, so that a new case with a line break in its
        // expected line would still fail.
        if (line) {
            EXPECT_EQ(line->find_first_of("\r\n"), std::string::npos);
        }
    }
}

TEST(CheckUrl, ARequestNeedsAnExplicitSchemeAndPrintableAscii) {
    struct Case {
        const char *url;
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

TEST(HeaderFields, MadeFromTheLinesOnlyWhenAskedFor) {
    EXPECT_EQ(header_fields("Content-Type: text/plain\nX-A:\n"),
              (HeaderFields{{"Content-Type", "text/plain"}, {"X-A", ""}}));
    // Repeats joined under the first spelling, blanks trimmed, a folded line added to the
    // last field, a line without a colon skipped, a CR at a line's end dropped.
    EXPECT_EQ(header_fields("Set-Cookie: a=1\nX \t: y \nset-cookie:b=2\r\nno colon\n"
                            "B: 1\n  folded  \n"),
              (HeaderFields{{"Set-Cookie", "a=1, b=2"}, {"X", "y"}, {"B", "1 folded"}}));
    // The lone byte E9 is not valid UTF-8. It is read as Latin-1 and comes out as the two bytes C3
    // A9.
    EXPECT_EQ(header_fields("X-Latin: caf\xE9\n"), (HeaderFields{{"X-Latin", "caf\xC3\xA9"}}));
    EXPECT_TRUE(header_fields("").empty());
    HeaderFields fields = {{"A", "1"}, {"B", ""}, {"C", "3, 4"}};
    // Writing fields as lines and reading them back must lose nothing: the empty value survives,
    // and the comma in "3, 4" does not split the field.
    EXPECT_EQ(header_fields(header_lines(fields)), fields);
}

TEST(OriginKey, OneKeyPerSchemeHostAndPortAsLibcurlParsesThem) {
    struct Case {
        const char *url;
        const char *text;
        const char *key;
    } cases[] = {
        {"https://127.0.0.1:8443/a?b", "https://127.0.0.1:8443", "https://127.0.0.1:8443"},
        {"HTTPS://User:pw@Example.COM/x", "HTTPS://User:pw@Example.COM", "https://example.com:443"},
        {"http://h?q=/x", "http://h", "http://h:80"},
        {"http://h#f/x", "http://h", "http://h:80"},
        {"https://127.1", "https://127.1", "https://127.0.0.1:443"},
        {"https:/h/x", "https:/h", "https://h:443"},
        {"https://[::1]:8/", "https://[::1]:8", "https://[::1]:8"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(curl_detail::origin_text(c.url), c.text) << c.url;
        std::string why;
        EXPECT_EQ(curl_detail::origin_key(c.url, &why), std::optional<std::string>(c.key)) << c.url;
    }
    // These give no key but a reason in its place: among them are a URL with no host, one with no
    // scheme and a port above 65535.
    for (const char *url : {"https:x/y", "https:////h/", "https://h:99999/", "https://h;x/",
                            "https://", "localhost:8080/x"}) {
        std::string why;
        EXPECT_EQ(curl_detail::origin_key(url, &why), std::nullopt) << url;
        EXPECT_FALSE(why.empty()) << url;
    }
}

TEST(FakeUrlSession, EachHandlerRunsOnceAndLeftoversEndWithError42) {
    // Declared outside the block below, because the session's destructor still runs a handler that
    // writes here.
    std::vector<std::string> outcomes;
    auto record = [&](const UrlError *error, UrlResponse &&response) {
        // The error pointer is null on success, and only then is the response looked at.
        outcomes.push_back(error ? "error " + std::to_string(error->code)
                                 : "status " + std::to_string(response.statusCode));
    };
    {
        FakeUrlSession session;
        session.start(UrlRequest("https://127.0.0.1/1"), record);
        session.start(UrlRequest("https://127.0.0.1/2"), record);
        session.start(UrlRequest("https://127.0.0.1/3"), record);
        EXPECT_TRUE(session.respond(0, 200, {}, ""));
        // The handler of transfer 0 has already run, so a second answer is refused and does not
        // run it again. An index that was never started, such as 7 below, is refused in the same
        // way.
        EXPECT_FALSE(session.respond(0, 200, {}, ""));
        EXPECT_TRUE(session.fail(1, 6));
        EXPECT_FALSE(session.fail(7, 6));
    }
    // The third transfer was never answered. Its handler ran with error 42 when the session was
    // destroyed, which is why that entry comes last.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"status 200", "error 6", "error 42"}));
}

} // namespace
} // namespace trel::platform

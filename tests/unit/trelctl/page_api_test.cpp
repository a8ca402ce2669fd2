// The page's API on its own: which requests carry the session and which are refused before
// their body is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/trelctl/page_api.hpp"

namespace {

using namespace trelctl;
using nlohmann::json;

// The Host and Origin helpers build on this port, but the cookie name and the literal origins in
// the cases spell out 41000, so a new value has to be changed there too.
constexpr int kPort = 41000;
const std::string kToken(64, 'a');

// Records each verb that gets through and answers it with success. An empty list therefore means
// the API itself stopped the request, not that the device turned it down.
struct NoDevice final : PageDevice {
    std::vector<std::string> verbs;
    std::optional<json> call(const std::string &verb, const json &, std::string &) override {
        verbs.push_back(verb);
        return json{{"ok", true}, {"result", json::array()}};
    }
    std::optional<json> from_folder(const std::string &,
                                    const std::vector<std::string> &) override {
        return std::nullopt;
    }
    json folder() override { return json::object(); }
};

PageRequest get(std::string path, std::vector<std::pair<std::string, std::string>> headers) {
    PageRequest r;
    r.method = "GET";
    r.path = std::move(path);
    // Host goes in first and the caller's headers follow, so headers[0] is always the Host; the
    // case with another Host rewrites it by that index.
    r.headers = {{"Host", "127.0.0.1:" + std::to_string(kPort)}};
    r.headers.insert(r.headers.end(), headers.begin(), headers.end());
    return r;
}

// Builds a change that lacks nothing but the session: own origin, JSON type and the true length.
// The token or cookie comes from the caller, so a refusal can be traced to the one thing a case
// alters.
PageRequest post(std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    PageRequest r = get("/api/verb", std::move(headers));
    r.method = "POST";
    r.headers.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(kPort));
    r.headers.emplace_back("Content-Type", "application/json");
    // The length has to be taken before the body is moved into the request on the next line.
    r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    r.body = std::move(body);
    return r;
}

const std::pair<std::string, std::string> kBearer{"Authorization", "Bearer " + kToken};
// Holds the right token under a cookie name with the port in it, so a refusal is due to where the
// token stands and not to its value.
const std::pair<std::string, std::string> kOldCookie{"Cookie", "trel_inspector_41000=" + kToken};

TEST(PageApi, TheTokenCountsOnlyInTheAuthorizationHeader) {
    NoDevice device;
    PageApi api(kToken, kPort, device);
    struct Case {
        const char *what;
        PageRequest request;
        int status;
    };
    // Built apart from the table because get() takes headers only and the token has to go into the
    // parameters here.
    PageRequest in_url = get("/api/state", {});
    in_url.params = {{"token", kToken}};
    // The scheme is compared without regard to case, the token exactly: the wrong one has the full
    // 64 characters and the short one lacks just its first. Two Authorization headers are refused
    // even when both are right. The page's files need no token but do need the right Host, and an
    // unknown path answers 403 like any other request without a token.
    const Case cases[] = {
        {"the bearer token", get("/api/state", {kBearer}), 200},
        {"the scheme in other case", get("/api/state", {{"Authorization", "bearer " + kToken}}),
         200},
        {"the old cookie alone", get("/api/state", {kOldCookie}), 403},
        {"the token in the URL alone", in_url, 403},
        {"no token", get("/api/state", {}), 403},
        {"a wrong token", get("/api/state", {{"Authorization", "Bearer " + std::string(64, 'b')}}),
         403},
        {"a token cut short", get("/api/state", {{"Authorization", "Bearer " + kToken.substr(1)}}),
         403},
        {"another scheme", get("/api/state", {{"Authorization", "Basic " + kToken}}), 403},
        {"two Authorization headers", get("/api/state", {kBearer, kBearer}), 403},
        {"the event stream without the token", get("/api/events", {}), 403},
        {"the event stream with the old cookie", get("/api/events", {kOldCookie}), 403},
        {"a change with the old cookie alone",
         post(R"({"verb":"openurl","args":["x"]})", {kOldCookie}), 403},
        {"a change with the token", post(R"({"verb":"screens","args":[]})", {kBearer}), 200},
        {"the page's own file without a token", get("/", {}), 200},
        {"a page file without a token", get("/app.js", {}), 200},
        {"an unknown path without a token", get("/etc/passwd", {}), 403},
        {"the page under another Host",
         [] {
             PageRequest r = get("/", {});
             r.headers[0].second = "evil.example:41000";
             return r;
         }(),
         403},
    };
    for (const Case &c : cases) {
        PageReply reply = api.respond(c.request);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        // No reply, whether granted or refused, may set a cookie, so the session cannot slip back
        // into one.
        for (const auto &[name, value] : reply.headers)
            EXPECT_NE(name, "Set-Cookie") << c.what << ": " << value;
    }
}

TEST(PageApi, NoVerbIsReachedWithoutTheToken) {
    NoDevice device;
    PageApi api(kToken, kPort, device);
    api.respond(post(R"({"verb":"openurl","args":["https://x.example/"]})", {kOldCookie}));
    api.respond(get("/api/state", {kOldCookie}));
    EXPECT_TRUE(device.verbs.empty());
    // The same path with the bearer token does reach the device, which shows that the empty list
    // above came from the refusals and not from a request that never calls a verb.
    api.respond(get("/api/state", {kBearer}));
    EXPECT_FALSE(device.verbs.empty());
}

// A change comes only from the page's own origin: another origin, none, one with another port
// or scheme, two Origin headers are refused before the body is read, and no verb is reached.
TEST(PageApi, AChangeFromAnyOtherOriginIsRefused) {
    NoDevice device;
    PageApi api(kToken, kPort, device);
    const std::string body = R"({"verb":"openurl","args":["https://x.example/"]})";
    // Takes out the Origin that post() added and puts in the given ones, none for an empty list.
    // Token, Host, type and length stay right, so the status depends on the origin alone.
    auto with_origin = [&](std::vector<std::string> origins) {
        PageRequest r = post(body, {kBearer});
        r.headers.erase(std::remove_if(r.headers.begin(), r.headers.end(),
                                       [](const auto &h) { return h.first == "Origin"; }),
                        r.headers.end());
        for (const std::string &o : origins)
            r.headers.emplace_back("Origin", o);
        return r;
    };
    // The origin must match as a whole: another port, another scheme, a missing port and a longer
    // host that merely begins with the page's origin all fail. In the last row the right origin
    // does not make up for the foreign one beside it.
    const std::vector<std::string> refused[] = {
        {},
        {"http://evil.example"},
        {"http://127.0.0.1:41001"},
        {"https://127.0.0.1:41000"},
        {"http://127.0.0.1"},
        {"null"},
        {"http://127.0.0.1:41000.evil.example"},
        {"http://evil.example", "http://127.0.0.1:41000"},
    };
    for (const auto &origins : refused) {
        PageReply reply = api.respond(with_origin(origins));
        EXPECT_EQ(reply.status, 403) << testing::PrintToString(origins);
    }
    EXPECT_TRUE(device.verbs.empty());
    for (const char *own : {"http://127.0.0.1:41000", "http://localhost:41000"})
        EXPECT_EQ(api.respond(with_origin({own})).status, 200) << own;
    EXPECT_EQ(device.verbs.size(), 2u);
}

TEST(PageApi, ABodyNestedWithoutEndIsRefusedWithOneLine) {
    NoDevice device;
    PageApi api(kToken, kPort, device);
    // Three thousand brackets each way make a body of 6026 bytes, well formed but far deeper than
    // the 256 levels allowed. The size check below makes sure that the depth, not the length, is
    // what gets it refused.
    const std::string body =
        R"({"verb":"openurl","args":)" + std::string(3000, '[') + std::string(3000, ']') + "}";
    ASSERT_LE(body.size(), kMaxPageBodyBytes);
    PageReply reply = api.respond(post(body, {kBearer}));
    // Token and origin are right, so the request passes those checks and fails on its body: 400
    // instead of 403, and still no verb is called.
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error":"the body is nested deeper than 256 levels"})");
    EXPECT_TRUE(device.verbs.empty());
}

TEST(PageApi, ThePageFilesHoldNoToken) {
    NoDevice device;
    PageApi api(kToken, kPort, device);
    // These paths answer without a token, so a token written into one of them would go to any
    // client that asks.
    for (const char *path : {"/", "/app.js", "/api.js"}) {
        PageReply reply = api.respond(get(path, {}));
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.body.find(kToken), std::string::npos) << path;
    }
}

} // namespace

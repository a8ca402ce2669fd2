/*
 * Answers the HTTPS tests' requests and sets up what they run against. The global environment is
 * registered during static initialisation and fills g_world before the first test, so url() must
 * not be called earlier. Both servers answer through route(), which runs on their connection
 * threads and changes no shared state but two atomic counters. The remaining helpers wrap the C
 * API, so a test can create a request, poll it by id and then copy its body.
 */
#include "https_world.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/trel_api.h"

namespace fs = std::filesystem;

namespace trel::https_test {

using test::HttpReply;
using test::HttpRequest;

// Byte i is (i * 7 + n) % 256, so the length shifts the whole pattern: a body of 3 is 3, 10, 17,
// while one of 4 starts 4, 11, 18. A body mixed up with one of a nearby length differs from its
// first byte.
std::string binary_body(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 7 + n) % 256);
    return out;
}

// The long run of one letter compresses to far less than the text. The extern declaration in the
// header is what gives this constant external linkage.
const std::string kPlainText = std::string(2000, 'z') + " compressed on the wire";

namespace {

// A DNS answer "no such name" to a DNS-over-HTTPS query: the query's id and question back.
std::string nxdomain(const std::string &query) {
    // A DNS message starts with a 12-byte header; anything shorter has no id to send back.
    if (query.size() < 12)
        return {};
    size_t at = 12;
    // Each label is a length byte and that many characters. For abc.de the walk goes 12, 16, 19,
    // where the zero byte ends the name, and the question ends at 24.
    while (at < query.size() && query[at] != 0)
        at += static_cast<unsigned char>(query[at]) + 1;
    at += 5; // the root label, QTYPE, QCLASS
    if (at > query.size())
        return {};
    // Cutting here drops whatever followed the question, such as additional records, so the three
    // record counts in bytes 6 to 11 are cleared below to match.
    std::string out = query.substr(0, at);
    out[2] = static_cast<char>(0x81); // QR, RD
    out[3] = static_cast<char>(0x83); // RA, NXDOMAIN
    out[4] = 0, out[5] = 1;           // one question
    for (int i = 6; i < 12; ++i)
        out[i] = 0;
    return out;
}

} // namespace

std::atomic<int> g_dnsQueries{0};
std::atomic<int> g_hangs{0}; // requests for /hang that reached a server

HttpReply route(const HttpRequest &req) {
    const std::string &t = req.target;
    HttpReply r;
    auto starts = [&](const char *prefix) { return t.rfind(prefix, 0) == 0; };
    if (starts("/bytes/")) {
        r.headers = {{"Content-Type", "application/octet-stream"}};
        // The offsets in these branches are the lengths of the matched prefixes. Text that is not
        // a number reads as 0 and gives an empty body.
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
        // Counted before the reply is returned, so a test that sees the count rise knows the
        // request has arrived and is still unanswered.
        g_hangs.fetch_add(1);
        r.kind = HttpReply::Kind::Hang;
    } else if (t == "/slow") {
        r.delayMs = 300;
        r.body = "slow";
    } else if (t == "/dup") {
        // One field name in two spellings, and a value whose byte E9 is Latin-1 and not valid
        // UTF-8.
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

World *g_world = nullptr;

namespace {

class HttpsEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        g_world = new World;
        // The process id keeps test programs running at the same time out of each other's folders.
        g_world->dir = fs::temp_directory_path() / ("trel-https-" + std::to_string(getpid()));
        fs::create_directories(g_world->dir);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // anything reads it.
        std::ofstream(g_world->caFile()) << g_world->trusted.caPem;
        std::ofstream(g_world->dir / "device.json")
            << R"({"https": {"ca_file": ")" << g_world->caFile() << "\"}}";
        // Set before the servers start their threads, since changing the environment while another
        // thread reads it is not safe.
        setenv("TREL_DEVICE", g_world->dir.c_str(), 1);
        g_world->server = std::make_unique<test::TlsTestServer>(g_world->trusted, route);
        g_world->stranger = std::make_unique<test::TlsTestServer>(g_world->untrusted, route);
    }
    // The servers stop first, which joins their threads; the World object itself stays allocated
    // until the process ends.
    void TearDown() override {
        g_world->server->stop();
        g_world->stranger->stop();
        fs::remove_all(g_world->dir);
    }
};
// The variable exists for its initialiser, which registers the environment before main runs.
// GoogleTest owns the object from then on and deletes it.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new HttpsEnvironment);

} // namespace

std::string url(std::string_view path) {
    return g_world->server->url(path);
}

// Returns the last status read, so a result of 1 means the limit ran out.
int wait_done(int (*status)(int), int id, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int s;
    while ((s = status(id)) == 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    return s;
}
int wait_shared(int id) {
    return wait_done(qohttps_get_request_status, id);
}

int create(const std::string &u, const char *headers) {
    return qohttps_create_request_https(nullptr, u.c_str(), headers);
}

// Built from pointer and length, because bodies such as those of /bytes/ contain zero bytes.
std::string body_of(int id) {
    size_t length = 0;
    const void *p = qohttps_get_https_response_data(id, &length);
    return std::string(static_cast<const char *>(p), length);
}

} // namespace trel::https_test

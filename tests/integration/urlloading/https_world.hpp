// The HTTPS integration tests' world: a real TLS server on 127.0.0.1 with a throw-away
// certificate, its routes, and a device folder whose profile trusts the test authority; the
// helpers the tests poll requests with.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tls_test_server.hpp"

namespace trel::https_test {

using namespace std::chrono_literals;

// n bytes that differ from those of any other length.
std::string binary_body(std::size_t n);
// A text the /gzip route sends compressed.
extern const std::string kPlainText;

extern std::atomic<int> g_dnsQueries;
extern std::atomic<int> g_hangs; // requests for /hang that reached a server

// The test servers' routes.
test::HttpReply route(const test::HttpRequest &req);

// Certificates, servers and a device folder whose profile trusts the test authority; made
// before anything reads the device profile.
struct World {
    std::filesystem::path dir;
    test::Certificates trusted = test::make_certificates("trel test authority");
    test::Certificates untrusted = test::make_certificates("trel unknown authority");
    std::unique_ptr<test::TlsTestServer> server;
    std::unique_ptr<test::TlsTestServer> stranger; // certificate from the unknown authority
    std::string caFile() const { return (dir / "ca.pem").string(); }
};
// Made by the tests' global environment before anything reads the device profile.
extern World *g_world;

std::string url(std::string_view path);
// Polls like the scripts' frame loop, bounded.
int wait_done(int (*status)(int), int id, std::chrono::seconds limit = 20s);
int wait_shared(int id);
int create(const std::string &u, const char *headers = "");
std::string body_of(int id);

} // namespace trel::https_test

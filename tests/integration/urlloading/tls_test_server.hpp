// A small HTTPS/1.1 server on 127.0.0.1 for tests and benchmarks, with throw-away
// certificates made in memory. One thread per connection, keep-alive, answers from a handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace trel::test {

struct Certificates {
    std::string caPem;   // the authority to trust
    std::string certPem; // the server's, for 127.0.0.1 and localhost, signed by the authority
    std::string keyPem;
};

// A new authority (named `name`) and a server certificate it signed: EC P-256, one day.
Certificates make_certificates(const std::string &name);

// `text` in the gzip format, for replies with "Content-Encoding: gzip".
std::string gzip(std::string_view text);

struct HttpRequest {
    std::string method;
    std::string target;
    std::string head; // the request line and header lines as received, CRLFs included
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(std::string_view name) const; // first field of that name, or ""
};

struct HttpReply {
    enum class Kind {
        Normal,         // status, fields, Content-Length and body
        EndlessHeaders, // a status line, then header lines until the client gives up
        EndlessBody,    // fields, then body bytes until the client gives up (chunked, or
                        // under a Content-Length of `declaredLength` when that is not 0)
        Hang,           // nothing at all until the client gives up (at most 10 s)
    };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Kind kind = Kind::Normal;
    unsigned long long declaredLength = 0;
    int delayMs = 0; // wait before answering
};

using Handler = std::function<HttpReply(const HttpRequest &)>;

class TlsTestServer {
  public:
    // Listens on 127.0.0.1 at a free port at once. A connection whose peer sends nothing for
    // `silence` (say, a request that announces a body it never sends) is closed.
    TlsTestServer(const Certificates &certificates, Handler handler,
                  std::chrono::milliseconds silence = std::chrono::seconds(10));
    ~TlsTestServer(); // stop()
    TlsTestServer(const TlsTestServer &) = delete;
    TlsTestServer &operator=(const TlsTestServer &) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path) const;
    std::size_t connectionsAccepted() const { return connections_.load(); }
    std::size_t requestsServed() const { return requests_.load(); }
    // CPU time the connection threads have used so far.
    double cpuSeconds() const { return static_cast<double>(cpuNanos_.load()) / 1e9; }
    // Closes every connection and joins every thread.
    void stop();

  private:
    void acceptLoop();
    void serve(int fd);

    Handler handler_;
    std::chrono::milliseconds silence_;
    void *ctx_ = nullptr; // SSL_CTX
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> requests_{0};
    std::atomic<long long> cpuNanos_{0};
    // A connection's thread, and whether it has finished (it is joined at the next accept, so
    // a long run of short connections keeps no finished threads around).
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    std::mutex mutex_;
    std::vector<int> openFds_;
    std::vector<Worker> threads_;
    std::thread acceptThread_;
};

} // namespace trel::test

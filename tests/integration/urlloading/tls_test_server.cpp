/*
 * Runs a small HTTP/1.1 server over TLS on a loopback port, with certificates made in memory. One
 * thread accepts connections and gives each its own thread, which does the handshake, parses
 * requests, passes them to the caller's handler and writes the reply, either well-formed or
 * deliberately stalled or endless. The counters are updated from those threads, while the lists of
 * open sockets and workers are guarded by mutex_. Stopping ends the accept thread first, then
 * shuts down the sockets to wake blocked workers, then joins them, and the TLS context is freed
 * only after that.
 */
#include "tls_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace trel::test {

namespace {

// Turns an OpenSSL free function into a stateless deleter type, so each handle below is released
// on every path, including when check() throws.
template <auto Free> struct Deleter {
    template <class T> void operator()(T *p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

void check(bool ok, const char *what) {
    if (!ok)
        throw std::runtime_error(std::string("openssl: ") + what);
}

// The context gives OpenSSL both certificates, because the key identifiers are computed from them:
// the subject's from cert, the authority's from issuer.
void add_extension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed: it then acts as its own signer and is signed
// with its own key. The public key and subject must be set before the issuer name and extensions,
// which are derived from them.
Cert make_cert(EVP_PKEY *key, const std::string &cn, X509 *issuer, EVP_PKEY *issuerKey,
               bool authority, long serial) {
    Cert cert(X509_new());
    // Version numbers start at zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until a day ahead, so a small clock difference does not make the
    // certificate look not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    X509 *signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (authority) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // Copies the issuer's subject key identifier, so the issuer must already carry that
        // extension.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients match the host against these names, so the address that url() hands out must be
        // listed here.
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

std::string pem(X509 *cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The memory belongs to the BIO, so it is copied into the string before the BIO is freed on
    // return.
    return std::string(data, static_cast<size_t>(n));
}

std::string pem(EVP_PKEY *key) {
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// CPU time of the calling thread only; two readings can be compared only if both were taken on the
// same thread. Time spent asleep or blocked is not counted.
long long thread_cpu_nanos() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

const char *reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // The casts matter because tolower is undefined for negative values, which a plain char above
    // 127 may give.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

int alpn_select(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                unsigned int inlen, void *) {
    // ALPN wire format: a length byte, then the name, here 8 and the eight letters of http/1.1. It
    // is static because OpenSSL reads the chosen name after this callback has returned.
    static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char *chosen = nullptr;
    // Without a common protocol the handshake goes on with no ALPN answer instead of failing.
    if (SSL_select_next_proto(&chosen, outlen, kHttp11, sizeof kHttp11, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// One TLS connection, blocking.
class Connection {
  public:
    // Takes ownership of the SSL object but not of the socket: SSL_set_fd leaves the descriptor
    // open on SSL_free, so serve() closes it itself.
    Connection(SSL *ssl) : ssl_(ssl) {}
    ~Connection() { SSL_free(ssl_); }
    bool write(std::string_view data) {
        while (!data.empty()) {
            int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Reads more into `buffer`; false at the end of the connection.
    bool read_more(std::string &buffer) {
        char chunk[16384];
        // A receive timeout on the socket also gives a result of zero or less, so a silent peer is
        // treated like a closed connection.
        int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }
    // Sends the closing alert without waiting for the peer's own.
    void close() { SSL_shutdown(ssl_); }

  private:
    SSL *ssl_;
};

} // namespace

std::string gzip(std::string_view text) {
    z_stream z{};
    // 15 is the largest window, and adding 16 asks zlib for a gzip wrapper instead of a zlib one.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // One call is enough because the output buffer is at least deflateBound() long; total_out then
    // gives the real length.
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The authority's private key is dropped on return, so no further certificate can be signed by it.
// The two serials differ because both certificates bear the same issuer name.
Certificates make_certificates(const std::string &name) {
    Key caKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    check(caKey && serverKey, "key");
    Cert ca = make_cert(caKey.get(), name, nullptr, nullptr, true, 1);
    Cert server = make_cert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false, 2);
    return {pem(ca.get()), pem(server.get()), pem(serverKey.get())};
}

// Returns the first match, ignoring case. A missing header and one with an empty value both give
// an empty string.
std::string HttpRequest::header(std::string_view name) const {
    for (const auto &[n, v] : headers)
        if (iequals(n, name))
            return v;
    return {};
}

TlsTestServer::TlsTestServer(const Certificates &certificates, Handler handler,
                             std::chrono::milliseconds silence)
    : handler_(std::move(handler)), silence_(silence) {
    std::signal(SIGPIPE, SIG_IGN); // a client that hangs up must not end the process
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    check(ctx != nullptr, "context");
    ctx_ = ctx;
    Bio certBio(BIO_new_mem_buf(certificates.certPem.data(),
                                static_cast<int>(certificates.certPem.size())));
    Cert cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    Bio keyBio(
        BIO_new_mem_buf(certificates.keyPem.data(), static_cast<int>(certificates.keyPem.size())));
    Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    check(cert && key, "read certificate");
    // The context takes its own references, so cert and key may be freed when the constructor
    // ends.
    check(SSL_CTX_use_certificate(ctx, cert.get()) == 1, "use certificate");
    check(SSL_CTX_use_PrivateKey(ctx, key.get()) == 1, "use key");
    SSL_CTX_set_alpn_select_cb(ctx, alpn_select, nullptr);

    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname() reads back below.
    addr.sin_port = 0;
    check(bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0, "bind");
    check(listen(listenFd_, 256) == 0, "listen");
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the context, socket and port are set, since the new thread uses them at
    // once.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

TlsTestServer::~TlsTestServer() {
    stop();
    SSL_CTX_free(static_cast<SSL_CTX *>(ctx_));
}

std::string TlsTestServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TlsTestServer::stop() {
    // Only the first call does the work, so the destructor may follow an explicit stop().
    if (stopping_.exchange(true))
        return;
    // Wakes the accept call. The descriptor is closed only after the join, so the thread never
    // accepts on a reused number.
    shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    close(listenFd_);
    std::vector<Worker> threads;
    {
        std::lock_guard lock(mutex_);
        for (int fd : openFds_)
            shutdown(fd, SHUT_RDWR);
        // Taken out under the lock but joined outside it: a worker needs mutex_ to finish serve(),
        // so joining while holding it would deadlock. No worker can be added now, as the accept
        // thread has ended.
        threads.swap(threads_);
    }
    for (Worker &w : threads)
        w.thread.join();
}

void TlsTestServer::acceptLoop() {
    while (!stopping_) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_ || (errno != EINTR && errno != ECONNABORTED))
                return;
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // No connection outlives a silent peer by more than this.
        timeval tv{static_cast<time_t>(silence_.count() / 1000),
                   static_cast<suseconds_t>(silence_.count() % 1000 * 1000)};
        // A silence of 2500 ms becomes 2 s and 500000 µs. Zero would mean no timeout at all.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        connections_.fetch_add(1);
        std::lock_guard lock(mutex_);
        if (stopping_) {
            close(fd);
            return;
        }
        // Listed before its thread starts, so that stop() can reach it and serve() can find it to
        // remove.
        openFds_.push_back(fd);
        // Join the threads of connections that have ended (each has left serve()).
        std::erase_if(threads_, [](Worker &w) {
            if (!w.finished->load())
                return false;
            w.thread.join();
            return true;
        });
        // Shared by the thread and its list entry, so the flag keeps its address when the vector
        // moves its entries.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([this, fd, finished] {
                                serve(fd);
                                finished->store(true);
                            }),
                            finished});
    }
}

void TlsTestServer::serve(int fd) {
    long long cpuMark = thread_cpu_nanos();
    // Adds the CPU time used since the last mark, so repeated calls never count the same work
    // twice. It must run on this connection's thread.
    auto account = [&] {
        long long now = thread_cpu_nanos();
        cpuNanos_.fetch_add(now - cpuMark);
        cpuMark = now;
    };
    SSL *ssl = SSL_new(static_cast<SSL_CTX *>(ctx_));
    SSL_set_fd(ssl, fd);
    Connection conn(ssl);
    std::string buffer;
    bool open = SSL_accept(ssl) == 1;
    while (open && !stopping_) {
        size_t end;
        // Bytes beyond the blank line stay in buffer for the body or the next request. The size is
        // tested before each read, so a head that is still unfinished past 64 KiB ends the
        // connection without a reply.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > 65536 || !conn.read_more(buffer)) {
                open = false;
                break;
            }
        }
        if (!open)
            break;
        HttpRequest request;
        request.head = buffer.substr(0, end + 4);
        buffer.erase(0, end + 4);
        size_t lineEnd = request.head.find("\r\n");
        std::string_view requestLine(request.head.data(), lineEnd);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // 4. A line with a single space has sp1 equal to sp2 and is refused.
        size_t sp1 = requestLine.find(' ');
        size_t sp2 = requestLine.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 <= sp1)
            break;
        request.method = std::string(requestLine.substr(0, sp1));
        request.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
        size_t at = lineEnd + 2;
        while (at < end) {
            size_t next = request.head.find("\r\n", at);
            std::string_view line(request.head.data() + at, next - at);
            size_t colon = line.find(':');
            if (colon != std::string_view::npos)
                request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                             std::string(trim(line.substr(colon + 1))));
            // The last header's line break is the first half of the blank-line marker, so next
            // equals end there and the loop stops.
            at = next + 2;
        }
        // A missing header parses as 0, meaning no body. Bodies of up to 1 MiB are accepted; a
        // larger length drops the connection.
        size_t bodyLength = std::strtoul(request.header("Content-Length").c_str(), nullptr, 10);
        if (bodyLength > (1u << 20))
            break;
        while (buffer.size() < bodyLength && conn.read_more(buffer)) {
        }
        if (buffer.size() < bodyLength)
            break;
        request.body = buffer.substr(0, bodyLength);
        buffer.erase(0, bodyLength);

        // Called on the connection's own thread, so the handler must cope with several calls at
        // once.
        HttpReply reply = handler_(request);
        // Sleeps in 10 ms steps so that stop() is not held up by a long delay. A delay of 25 takes
        // three steps, about 30 ms.
        for (int waited = 0; waited < reply.delayMs && !stopping_; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        std::string out =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        for (const auto &[name, value] : reply.headers)
            out += name + ": " + value + "\r\n";
        using Kind = HttpReply::Kind;
        // The only kind that keeps the connection open for another request and adds to requests_.
        if (reply.kind == Kind::Normal) {
            out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
            out += reply.body;
            open = conn.write(out);
            requests_.fetch_add(1);
            account();
            continue;
        }
        if (reply.kind == Kind::Hang) {
            // Until the client hangs up, the server stops, or 10 s.
            for (int waited = 0; waited < 10000 && !stopping_; waited += 20) {
                // Incoming data makes the socket readable too, so it ends the wait just as a
                // hang-up does. The reply head built above is never sent.
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 20) > 0)
                    break;
            }
            break;
        }
        if (reply.kind == Kind::EndlessHeaders) {
            if (!conn.write(out))
                break;
            std::string lines;
            for (int i = 0; i < 256; ++i)
                lines += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
            // The blank line that would end the headers is never sent; the loop ends when a write
            // fails or the server stops.
            while (!stopping_ && conn.write(lines)) {
            }
            break;
        }
        // Kind::EndlessBody
        bool chunked = reply.declaredLength == 0;
        out += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                       : "Content-Length: " + std::to_string(reply.declaredLength) + "\r\n\r\n";
        if (!conn.write(out))
            break;
        std::string piece(16384, 'b');
        // The chunk size is hexadecimal: 4000 is 16384, the length of piece, so the two must
        // change together. The terminating empty chunk is never sent.
        if (chunked)
            piece = "4000\r\n" + piece + "\r\n";
        while (!stopping_ && conn.write(piece)) {
        }
        break;
    }
    // Covers what no normal reply has accounted for, such as a failed handshake or an endless
    // reply.
    account();
    conn.close();
    std::lock_guard lock(mutex_);
    for (auto it = openFds_.begin(); it != openFds_.end(); ++it)
        if (*it == fd) {
            openFds_.erase(it);
            break;
        }
    // Closed under the same lock that removed it from openFds_; otherwise the number could be
    // reused and stop() might shut down an unrelated socket.
    close(fd);
}

} // namespace trel::test

// URL loading on libcurl: one multi handle driven by one network thread, which also runs
// every completion handler. Transfers share the connection pool, TLS sessions, the DNS cache
// and an in-memory cookie jar; HTTP/2 is used where the server offers it. Easy handles are
// reset and used again, and the thread is woken for new transfers only when it waits.
//
// The session queues transfers per origin itself: at most maxConnectionsPerHost run at once
// for an origin that answers over HTTP/1.x, up to kStreamsPerOrigin once it has answered
// over HTTP/2. (libcurl's own per-host limit parks the surplus in a queue that, in 7.88, can
// sit until an unrelated timer fires: a second's stall in a burst of requests.)
//
// Here the session's queues and its thread; a transfer, libcurl's callbacks and the pool of
// easy handles in curl_transfer.*; the header lines and URL checks in curl_wire.*.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/urlloading/url_loading.hpp"

namespace trel::platform {

// The session's settings. The defaults are the platform's; the device profile's "https"
// section may add a CA file.
struct UrlSessionOptions {
    long idleTimeoutSeconds = 60;         // no byte for this long ends the transfer
    long resourceTimeoutSeconds = 604800; // a whole transfer, redirects included (7 days)
    long maxRedirects = 10;
    long maxConnectionsPerHost = 6;                   // transfers at once per origin over HTTP/1.x
    std::size_t maxBodyBytes = std::size_t{64} << 20; // decoded body, 64 MiB
    std::size_t maxResponseHeaderBytes = std::size_t{256} << 10; // all header lines of a transfer
    std::size_t maxRequestHeaderBytes = std::size_t{64} << 10;   // the fields a request sends
    std::string caFile; // trusted in addition to the system's CA store, when not empty
    std::string dohUrl; // resolve host names through this DNS-over-HTTPS endpoint (tests)
};

class DeviceProfile;

// The options of a device's session: the defaults, plus "https": {"ca_file": "..."} from its
// profile (a relative path is taken from the device folder).
UrlSessionOptions session_options(const DeviceProfile &profile);

// The options of the shared session: session_options of this process's device.
UrlSessionOptions shared_session_options();

class CurlUrlSession final : public UrlSession {
  public:
    explicit CurlUrlSession(UrlSessionOptions options = {});
    // Ends the transfers still running (their handlers get error 42) and joins the thread.
    // Nothing may call start() once destruction has begun.
    ~CurlUrlSession() override;
    CurlUrlSession(const CurlUrlSession &) = delete;
    CurlUrlSession &operator=(const CurlUrlSession &) = delete;

    void start(UrlRequest request, UrlCompletion completion) override;
    // Transfers started whose completion handler has not returned yet. Any thread.
    std::size_t inFlight() const { return inFlight_.load(std::memory_order_acquire); }

    const UrlSessionOptions &options() const { return options_; }

  private:
    struct Transfer;
    struct Origin {
        const std::string *key = nullptr; // its key in origins_
        int running = 0;
        bool multiplexed = false; // answered over HTTP/2
        std::deque<std::unique_ptr<Transfer>> waiting;
    };
    static constexpr int kStreamsPerOrigin = 100;
    static constexpr std::size_t kOriginKeysKept = 64;
    static constexpr std::size_t kOriginTextKept = 512; // longer texts are parsed each time
    // Easy handles kept for the next transfers; more than run at once in the usual bursts.
    static constexpr std::size_t kIdleHandlesKept = 16;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };

    void run();
    void begin(std::unique_ptr<Transfer> transfer);
    // The busy origin that the transfer's URL names, made busy if it was not; null (and the
    // reason in the transfer) when no URL can be made from its text.
    Origin *origin_of(Transfer &transfer);
    // Launches what the origin's limit allows; forgets the origin once it is idle.
    void launch_waiting(Origin &origin);
    // Adds the transfer to the multi handle; false (the transfer finished with an error) when
    // that cannot be done.
    bool launch(std::unique_ptr<Transfer> transfer);
    void finish(Transfer &transfer, int code);
    void collect_finished();
    // Ends every running transfer as a lost connection ends it.
    void cut_running();
    void *take_handle();
    void give_back_handle(void *easy);

    const UrlSessionOptions options_;
    std::string caPath_;             // the system's CA directory, used beside options_.caFile
    std::string codings_;            // what libcurl may decode, as its Accept-Encoding names them
    std::string acceptEncodingLine_; // the request field that offers them
    void *multi_ = nullptr;
    void *share_ = nullptr;

    std::mutex mutex_; // guards incoming_ and stopping_
    std::vector<std::unique_ptr<Transfer>> incoming_;
    bool stopping_ = false;
    std::atomic<bool> idle_{false}; // the thread waits, or is about to, with nothing incoming
    std::atomic<std::size_t> inFlight_{0};

    // Network thread only.
    std::unordered_map<void *, std::unique_ptr<Transfer>> active_; // by easy handle
    std::unordered_map<std::string, Origin> origins_; // "scheme://host:port"; busy ones only
    // The origin key of a URL's text up to its path ("HTTPS://u@Host:443" -> "https://host:443"),
    // as libcurl parses it: worked out once per text.
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> originKeys_;
    std::vector<void *> idleHandles_; // easy handles between transfers, with the session's options
    int networkObserver_ = 0;
    std::thread thread_;
};

} // namespace trel::platform

// URL loading on libcurl: one multi handle driven by one network thread, which also runs
// every completion handler. Transfers share the connection pool, TLS sessions, the DNS cache
// and an in-memory cookie jar; HTTP/2 is used where the server offers it. Easy handles are
// reset and used again, and the thread is woken for new transfers only when it waits.
//
// The session queues transfers per origin itself: at most maxConnectionsPerHost run at once
// for an origin that answers over HTTP/1.x, up to kStreamsPerOrigin once it has answered
// over HTTP/2. (libcurl's own per-host limit parks the surplus in a queue that, in 7.88, can
// sit until an unrelated timer fires: a second's stall in a burst of requests.)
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

namespace curl_detail {

// The header line curl is given for a field, or nothing when the field is not sent. A field
// never puts a line break on the wire: a name that is empty or holds CR or LF is dropped, and
// CR and LF in a value become spaces (then blanks at both ends are trimmed).
std::optional<std::string> wire_header_line(std::string_view name, std::string_view value);

// 0 unless the URL text is sure to make no request, else the error code: 3 for a text with
// bytes outside printable ASCII or without an explicit scheme. (libcurl parses the rest when
// the transfer starts, and fails a URL it cannot parse with 3 too.)
int check_url(std::string_view url);

// The URL text up to its path: the scheme, the colon, the slashes after it and the authority
// (up to the first "/", "?" or "#"). libcurl takes the scheme, host and port from that much.
// For a text that check_url passes.
std::string_view origin_text(std::string_view url);

// "scheme://host:port" as libcurl parses the URL (names in lower case, the scheme's port
// when none is given); nothing, and libcurl's reason in `why`, when it does not parse.
std::optional<std::string> origin_key(const std::string &url, std::string *why);

} // namespace curl_detail

} // namespace trel::platform

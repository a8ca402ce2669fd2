// URL loading on libcurl: one multi handle driven by one network thread, which also runs
// every completion handler. Transfers share the connection pool, TLS sessions, the DNS cache
// and an in-memory cookie jar; HTTP/2 is used where the server offers it.
//
// The session queues transfers per origin itself: at most maxConnectionsPerHost run at once
// for an origin that answers over HTTP/1.x, up to kStreamsPerOrigin once it has answered
// over HTTP/2. (libcurl's own per-host limit parks the surplus in a queue that, in 7.88, can
// sit until an unrelated timer fires: a second's stall in a burst of requests.)
#pragma once

#include <deque>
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

    const UrlSessionOptions &options() const { return options_; }

  private:
    struct Transfer;
    struct Origin {
        int running = 0;
        bool multiplexed = false; // answered over HTTP/2
        std::deque<std::unique_ptr<Transfer>> waiting;
    };
    static constexpr int kStreamsPerOrigin = 100;

    void run();
    void begin(std::unique_ptr<Transfer> transfer);
    void launch_waiting(const std::string &origin);
    // Adds the transfer to the multi handle; false (the transfer finished with an error) when
    // that cannot be done.
    bool launch(std::unique_ptr<Transfer> transfer);
    void finish(Transfer &transfer, int code);
    void collect_finished();

    const UrlSessionOptions options_;
    std::string caPath_; // the system's CA directory, used beside options_.caFile
    void *multi_ = nullptr;
    void *share_ = nullptr;

    std::mutex mutex_; // guards incoming_ and stopping_
    std::vector<std::unique_ptr<Transfer>> incoming_;
    bool stopping_ = false;

    // Network thread only.
    std::unordered_map<void *, std::unique_ptr<Transfer>> active_; // by easy handle
    std::unordered_map<std::string, Origin> origins_; // "scheme://host:port"; busy ones only
    std::thread thread_;
};

namespace curl_detail {

// The header line curl is given for a field, or nothing when the field is not sent. A field
// never puts a line break on the wire: a name that is empty or holds CR or LF is dropped, and
// CR and LF in a value become spaces (then blanks at both ends are trimmed).
std::optional<std::string> wire_header_line(std::string_view name, std::string_view value);

// 0 when a request can be made from the URL text, else the error code: 3 for a text with
// bytes outside printable ASCII, without an explicit scheme, or that does not parse.
int check_url(std::string_view url);

} // namespace curl_detail

} // namespace trel::platform

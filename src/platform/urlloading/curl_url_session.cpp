#include "platform/urlloading/curl_url_session.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "platform/core/file_bytes.hpp"
#include "platform/core/log.hpp"
#include "platform/core/settle.hpp"
#include "platform/device/device.hpp"
#include "platform/network/network.hpp"
#include "platform/urlloading/curl_transfer.hpp"
#include "platform/urlloading/curl_wire.hpp"
#include "platform/urlloading/https_profile.hpp"

namespace trel::platform {

namespace {

constexpr int kAborted = CURLE_ABORTED_BY_CALLBACK; // the session ended first
constexpr int kTooLarge = CURLE_FILESIZE_EXCEEDED;  // body or header block over its limit
constexpr int kRequestTooLarge = CURLE_BAD_FUNCTION_ARGUMENT;
// A transfer under way when the device loses its connection: what libcurl reports when the
// connection goes from under a transfer.
constexpr int kConnectionLost = CURLE_RECV_ERROR;
constexpr long kIdleConnections = 64;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The codings libcurl can decode, in the order it names them itself.
std::string decodable_codings() {
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    std::string list;
    auto add = [&list](const char *name) {
        if (!list.empty())
            list += ", ";
        list += name;
    };
    if (info->features & CURL_VERSION_LIBZ) {
        add("deflate");
        add("gzip");
    }
    if (info->features & CURL_VERSION_BROTLI)
        add("br");
    if (info->features & CURL_VERSION_ZSTD)
        add("zstd");
    return list;
}

} // namespace

CurlUrlSession::CurlUrlSession(UrlSessionOptions options) : options_(std::move(options)) {
    global_init();
    // libcurl would format its Accept-Encoding field again for every request, with a printf
    // of its own that costs as much as a tenth of a small GET; the field is made once here
    // and goes with each request's own fields (where libcurl finds it and adds none).
    codings_ = decodable_codings();
    if (!codings_.empty())
        acceptEncodingLine_ = "Accept-Encoding: " + codings_;
    if (!options_.caFile.empty()) {
        const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
        if (info->capath)
            caPath_ = info->capath;
        else
            log_plain("trel: libcurl has no CA directory; only %s is trusted",
                      options_.caFile.c_str());
    }
    CURLSH *share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    share_ = share;
    CURLM *multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // Idle connections stay for the next requests. Left to itself the pool shrinks to four
    // times the transfers still running, so a burst's connections would close at its end.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kIdleConnections);
    multi_ = multi;
    // Transfers under way are cut when the device goes offline: the thread is woken so that it
    // looks at them at once rather than at their next progress call.
    networkObserver_ = add_device_network_observer([multi](bool online) {
        if (!online)
            curl_multi_wakeup(multi);
    });
    thread_ = std::thread([this] { run(); });
}

CurlUrlSession::~CurlUrlSession() {
    remove_device_network_observer(networkObserver_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    curl_multi_wakeup(static_cast<CURLM *>(multi_));
    thread_.join();
    for (void *easy : idleHandles_)
        curl_easy_cleanup(static_cast<CURL *>(easy));
    curl_multi_cleanup(static_cast<CURLM *>(multi_));
    curl_share_cleanup(static_cast<CURLSH *>(share_));
}

void CurlUrlSession::start(UrlRequest request, UrlCompletion completion) {
    inFlight_.fetch_add(1, std::memory_order_acq_rel); // until its handler has run (finish)
    auto t = std::make_unique<Transfer>();
    t->session = this;
    t->completion = std::move(completion);
    t->url = request.url();
    // libcurl parses the URL itself when the transfer starts; these are the checks it lacks.
    t->earlyError = curl_detail::check_url(t->url);
    if (t->earlyError != 0) {
        t->earlyDescription = "no URL can be made from the text";
    } else if (!device_network_online()) {
        // As a device without a connection: nothing is sent, the connection fails.
        t->earlyError = CURLE_COULDNT_CONNECT;
        t->earlyDescription = "Could not connect to server: the device is offline";
    }
    std::size_t headerBytes = 0;
    bool ownAcceptEncoding = false;
    for (const auto &[name, value] : request.headers()) {
        std::optional<std::string> line = curl_detail::wire_header_line(name, value);
        if (!line)
            continue;
        ownAcceptEncoding =
            ownAcceptEncoding || curl_detail::same_field_name(name, "Accept-Encoding");
        headerBytes += line->size() + 2;
        t->headers = curl_slist_append(t->headers, line->c_str());
    }
    t->requestHeaderBytes = headerBytes;
    if (t->earlyError == 0 && headerBytes > options_.maxRequestHeaderBytes) {
        t->earlyError = kRequestTooLarge;
        t->earlyDescription = "request header fields over the limit";
    }
    if (!ownAcceptEncoding && !acceptEncodingLine_.empty())
        t->headers = curl_slist_append(t->headers, acceptEncodingLine_.c_str());
    {
        std::lock_guard lock(mutex_);
        incoming_.push_back(std::move(t));
    }
    // A thread that is not waiting looks at the incoming transfers before it waits again.
    if (idle_.exchange(false))
        curl_multi_wakeup(static_cast<CURLM *>(multi_));
}

CurlUrlSession::Origin *CurlUrlSession::origin_of(Transfer &t) {
    std::string_view text = curl_detail::origin_text(t.url);
    auto known = originKeys_.find(text);
    std::optional<std::string> key;
    if (known == originKeys_.end()) {
        // Parsed whole, so that a URL libcurl would refuse fails before it is queued.
        std::string description;
        key = curl_detail::origin_key(t.url, &description);
        if (!key) {
            t.earlyDescription = std::move(description);
            return nullptr;
        }
        if (text.size() <= kOriginTextKept) {
            if (originKeys_.size() >= kOriginKeysKept)
                originKeys_.clear();
            known = originKeys_.emplace(std::string(text), std::move(*key)).first;
        }
    }
    auto [it, added] = origins_.try_emplace(known != originKeys_.end() ? known->second : *key);
    if (added)
        it->second.key = &it->first;
    return &it->second;
}

void CurlUrlSession::begin(std::unique_ptr<Transfer> transfer) {
    if (transfer->earlyError != 0) {
        finish(*transfer, transfer->earlyError);
        return;
    }
    Origin *origin = origin_of(*transfer);
    if (!origin) {
        finish(*transfer, CURLE_URL_MALFORMAT);
        return;
    }
    transfer->origin = origin;
    origin->waiting.push_back(std::move(transfer));
    launch_waiting(*origin);
}

void CurlUrlSession::launch_waiting(Origin &o) {
    int limit =
        o.multiplexed ? kStreamsPerOrigin : static_cast<int>(options_.maxConnectionsPerHost);
    while (!o.waiting.empty() && o.running < std::max(limit, 1)) {
        std::unique_ptr<Transfer> next = std::move(o.waiting.front());
        o.waiting.pop_front();
        if (launch(std::move(next)))
            ++o.running;
    }
    if (o.running == 0 && o.waiting.empty())
        origins_.erase(origins_.find(*o.key));
}

bool CurlUrlSession::launch(std::unique_ptr<Transfer> transfer) {
    Transfer &t = *transfer;
    if (!device_network_online()) {
        // Queued behind its origin's limit while the device went offline: nothing is sent.
        t.earlyDescription = "Could not connect to server: the device is offline";
        finish(t, CURLE_COULDNT_CONNECT);
        return false;
    }
    CURL *easy = static_cast<CURL *>(take_handle());
    if (!easy) {
        t.earlyDescription = "cannot make a transfer";
        finish(t, CURLE_OUT_OF_MEMORY);
        return false;
    }
    t.easy = easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    // Only a text over libcurl's length limit is refused here; a URL that does not parse
    // fails when the transfer starts, with the same code.
    if (curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str()) != CURLE_OK) {
        t.earlyDescription = "no URL can be made from the text";
        finish(t, CURLE_URL_MALFORMAT);
        return false;
    }
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE,
                     curl_detail::upload_buffer_bytes(t.url.size() + t.requestHeaderBytes));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    if (curl_multi_add_handle(static_cast<CURLM *>(multi_), easy) != CURLM_OK) {
        t.earlyDescription = "cannot start the transfer";
        finish(t, CURLE_FAILED_INIT);
        return false;
    }
    t.launched = true;
    active_.emplace(easy, std::move(transfer));
    return true;
}

void CurlUrlSession::finish(Transfer &t, int code) {
    std::unique_ptr<Transfer> owned;
    Origin *freedOrigin = nullptr;
    long status = 0;
    if (t.easy) {
        CURL *easy = static_cast<CURL *>(t.easy);
        if (t.launched) {
            curl_multi_remove_handle(static_cast<CURLM *>(multi_), easy);
            auto it = active_.find(easy);
            if (it != active_.end()) {
                owned = std::move(it->second);
                active_.erase(it);
            }
            if (t.origin) {
                --t.origin->running;
                long version = 0;
                if (code == CURLE_OK &&
                    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
                    version >= CURL_HTTP_VERSION_2_0)
                    t.origin->multiplexed = true;
                freedOrigin = t.origin;
            }
        }
        if (code == CURLE_OK)
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        t.easy = nullptr;
        give_back_handle(easy);
    }
    if (code != CURLE_OK && (t.overLimit || code == CURLE_FILESIZE_EXCEEDED)) {
        code = kTooLarge;
        t.earlyDescription = "response over the size limit";
    } else if (code != CURLE_OK && t.cut) {
        code = kConnectionLost;
        t.earlyDescription = "Failure when receiving data from the peer: the device lost its "
                             "connection";
    }
    UrlCompletion completion = std::move(t.completion);
    try {
        if (code == CURLE_OK) {
            UrlResponse response = std::move(t.response);
            response.statusCode = static_cast<int>(status);
            // A body grown without a known length may hold up to twice its size.
            if (response.body.capacity() - response.body.size() > response.body.size() / 4 + 64)
                response.body.shrink_to_fit();
            owned.reset();
            if (completion)
                completion(nullptr, std::move(response));
        } else {
            UrlError error;
            error.code = code;
            if (!t.earlyDescription.empty())
                error.description = t.earlyDescription;
            else if (t.errorText[0])
                error.description = t.errorText;
            else
                error.description = curl_easy_strerror(static_cast<CURLcode>(code));
            owned.reset();
            if (completion)
                completion(&error, UrlResponse{});
        }
    } catch (...) {
        // A handler that throws loses only its own outcome; the thread carries on.
    }
    inFlight_.fetch_sub(1, std::memory_order_acq_rel);
    if (freedOrigin)
        launch_waiting(*freedOrigin);
}

void CurlUrlSession::cut_running() {
    std::vector<Transfer *> running;
    running.reserve(active_.size());
    for (auto &[easy, t] : active_)
        running.push_back(t.get());
    for (Transfer *t : running) {
        t->cut = true;
        finish(*t, kAborted);
    }
}

void CurlUrlSession::collect_finished() {
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(static_cast<CURLM *>(multi_), &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        auto it = active_.find(msg->easy_handle);
        if (it != active_.end())
            finish(*it->second, msg->data.result);
    }
}

void CurlUrlSession::run() {
    CURLM *multi = static_cast<CURLM *>(multi_);
    for (;;) {
        std::vector<std::unique_ptr<Transfer>> incoming;
        bool stopping;
        {
            std::lock_guard lock(mutex_);
            incoming.swap(incoming_);
            stopping = stopping_;
        }
        if (stopping) {
            for (auto &t : incoming) {
                t->earlyDescription = "the session ended";
                finish(*t, kAborted);
            }
            std::vector<std::unique_ptr<Transfer>> waiting;
            for (auto &[key, origin] : origins_)
                for (auto &t : origin.waiting)
                    waiting.push_back(std::move(t));
            for (auto &[easy, t] : active_)
                t->origin = nullptr; // nothing more is launched
            origins_.clear();
            while (!active_.empty()) {
                Transfer &t = *active_.begin()->second;
                t.earlyDescription = "the session ended";
                finish(t, kAborted);
            }
            for (auto &t : waiting) {
                t->earlyDescription = "the session ended";
                finish(*t, kAborted);
            }
            return;
        }
        for (auto &t : incoming)
            begin(std::move(t));
        // The device went offline (the switch woke the thread): what runs is cut now, not at
        // each transfer's next progress call.
        if (!active_.empty() && !device_network_online())
            cut_running();
        int running = 0;
        curl_multi_perform(multi, &running);
        collect_finished();
        {
            // Transfers started since the swap are begun before waiting; later ones wake
            // the thread (start()).
            std::lock_guard lock(mutex_);
            if (!incoming_.empty() || stopping_)
                continue;
            idle_.store(true);
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        idle_.store(false);
    }
}

UrlSessionOptions session_options(const DeviceProfile &profile) {
    UrlSessionOptions options;
    const nlohmann::json &https = profile.section("https");
    auto ca = https.find("ca_file");
    if (ca != https.end() && ca->is_string() && !ca->get<std::string>().empty()) {
        std::filesystem::path file = ca->get<std::string>();
        file = file.is_absolute() ? file : profile.folder() / file;
        // The TLS library reads it by name: only a regular file of a bounded size is handed on
        // (a missing one is, and the TLS library says what it misses).
        std::error_code ec;
        std::optional<std::string> problem = named_file_problem(file, kMaxNamedFileBytes);
        if (problem && std::filesystem::exists(file, ec))
            log_plain("trel: https.ca_file: %s; only the system's authorities are trusted",
                      problem->c_str());
        else
            options.caFile = file.string();
    }
    return options;
}

void check_https_profile(const DeviceProfile &profile, std::vector<std::string> &problems) {
    const nlohmann::json &https = profile.section("https");
    auto ca = https.find("ca_file");
    if (ca == https.end() || ca->is_null())
        return;
    if (!ca->is_string() || ca->get<std::string>().empty()) {
        problems.push_back("https.ca_file must be the path of a PEM file; only the system's "
                           "authorities are trusted");
        return;
    }
    // As session_options takes it, without its log line: a file the TLS library is not given
    // is said as that line says it.
    std::filesystem::path file = ca->get<std::string>();
    file = file.is_absolute() ? file : profile.folder() / file;
    std::error_code ec;
    std::optional<std::string> problem = named_file_problem(file, kMaxNamedFileBytes);
    if (problem && std::filesystem::exists(file, ec))
        problems.push_back("https.ca_file: " + *problem +
                           "; only the system's authorities are trusted");
    else if (problem || ::access(file.c_str(), R_OK) != 0)
        problems.push_back("https.ca_file: " + file.string() +
                           " cannot be read; HTTPS requests fail while it is missing");
}

UrlSessionOptions shared_session_options() {
    return session_options(device_profile());
}

namespace {
std::atomic<CurlUrlSession *> g_device_session{nullptr};
}

UrlSession &device_url_session() {
    static CurlUrlSession *session = [] {
        auto *made = new CurlUrlSession(shared_session_options());
        g_device_session.store(made, std::memory_order_release);
        return made;
    }();
    return *session;
}

void url_loading_settled(SettleReport &report) {
    // Not made yet: nothing has been fetched, and asking must not start its thread.
    const CurlUrlSession *session = g_device_session.load(std::memory_order_acquire);
    if (std::size_t n = session ? session->inFlight() : 0)
        report.busy.push_back(std::to_string(n) + (n == 1 ? " transfer" : " transfers"));
}

} // namespace trel::platform

#include "platform/urlloading/curl_url_session.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/core/log.hpp"
#include "platform/core/utf8.hpp"
#include "platform/network/network.hpp"

namespace trel::platform {

namespace {

constexpr int kAborted = CURLE_ABORTED_BY_CALLBACK; // the session ended first
constexpr int kTooLarge = CURLE_FILESIZE_EXCEEDED;  // body or header block over its limit
constexpr int kRequestTooLarge = CURLE_BAD_FUNCTION_ARGUMENT;
// A transfer under way when the device loses its connection: what libcurl reports when the
// connection goes from under a transfer.
constexpr int kConnectionLost = CURLE_RECV_ERROR;
constexpr long kIdleConnections = 64;
// libcurl's least upload buffer. Its default, 64 KiB, is allocated for every transfer, GETs
// included, and freed at its end; with the download and TLS record buffers that makes the
// heap's top grow past glibc's trim threshold and shrink again about every second request.
// Nothing is ever uploaded here, so the size costs nothing. (Raising the trim threshold
// instead would change the allocator's policy for the whole game process.)
constexpr long kUploadBufferBytes = 16 << 10;
// libcurl also sends the request's head through that buffer, and a head that does not fit
// is never sent whole: libcurl (7.88) sends the part it can at once and then only waits for
// an answer, which cannot come before the idle time-out ends the transfer. A request whose URL and
// fields outgrow the buffer gets one that holds its head, the fields libcurl adds included, up to
// libcurl's largest; past libcurl's own limit of a megabyte the transfer fails at once.
constexpr std::size_t kHeadSlackBytes = 4 << 10;
constexpr std::size_t kLargestUploadBuffer = 2 << 20;

long upload_buffer_bytes(std::size_t headBytes) {
    return static_cast<long>(std::clamp(headBytes + kHeadSlackBytes,
                                        static_cast<std::size_t>(kUploadBufferBytes),
                                        kLargestUploadBuffer));
}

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

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

namespace curl_detail {

std::optional<std::string> wire_header_line(std::string_view name, std::string_view value) {
    if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos)
        return std::nullopt;
    std::string flat(value);
    for (char &c : flat)
        if (c == '\r' || c == '\n')
            c = ' ';
    std::string_view v = trim_header_blanks(flat);
    std::string line(name);
    // "Name:" alone would tell curl to drop its own field of that name; "Name;" sends an
    // empty value.
    if (v.empty()) {
        line.push_back(';');
    } else {
        line.append(": ");
        line.append(v);
    }
    return line;
}

int check_url(std::string_view url) {
    for (char c : url) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F)
            return CURLE_URL_MALFORMAT;
    }
    // An explicit scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":". Without one curl
    // would guess "http://" and go looking for a host named like the text.
    std::size_t colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::isalpha(static_cast<unsigned char>(url[0])))
        return CURLE_URL_MALFORMAT;
    for (std::size_t i = 1; i < colon; ++i) {
        auto b = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(b) && b != '+' && b != '-' && b != '.')
            return CURLE_URL_MALFORMAT;
    }
    return 0;
}

std::string_view origin_text(std::string_view url) {
    std::size_t at = url.find(':');
    if (at == std::string_view::npos)
        return url;
    for (++at; at < url.size() && url[at] == '/';)
        ++at;
    for (; at < url.size(); ++at)
        if (url[at] == '/' || url[at] == '?' || url[at] == '#')
            return url.substr(0, at);
    return url;
}

std::optional<std::string> origin_key(const std::string &url, std::string *why) {
    CURLU *parsed = curl_url();
    if (!parsed) {
        *why = "cannot parse the URL";
        return std::nullopt;
    }
    std::optional<std::string> key;
    CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        *why = curl_url_strerror(rc);
    } else {
        key.emplace();
        for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
            char *text = nullptr;
            if (curl_url_get(parsed, part, &text, CURLU_DEFAULT_PORT) == CURLUE_OK) {
                key->append(lower(text));
                curl_free(text);
            }
            if (part != CURLUPART_PORT)
                key->append(part == CURLUPART_SCHEME ? "://" : ":");
        }
    }
    curl_url_cleanup(parsed);
    return key;
}

} // namespace curl_detail

struct CurlUrlSession::Transfer {
    CurlUrlSession *session = nullptr;
    UrlCompletion completion;
    std::string url;
    curl_slist *headers = nullptr;
    std::size_t requestHeaderBytes = 0; // the header lines the request sends, line ends included
    CURL *easy = nullptr;               // from the session's pool while the transfer runs
    Origin *origin = nullptr;           // where the transfer is queued and counted, once begun
    bool launched = false;
    int earlyError = 0;
    std::string earlyDescription;

    UrlResponse response;
    std::size_t headerBytes = 0;
    bool expectStatusLine = true;
    bool inBody = false;
    bool overLimit = false;
    bool cut = false; // the device went offline while it ran
    char errorText[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }

    static std::size_t on_header(char *data, std::size_t size, std::size_t count, void *self) {
        auto &t = *static_cast<Transfer *>(self);
        std::size_t length = size * count;
        // Every header line of the transfer counts, redirects and interim answers included,
        // so a server that never ends its header block is cut off.
        t.headerBytes += length;
        if (t.headerBytes > t.session->options_.maxResponseHeaderBytes) {
            t.overLimit = true;
            return 0;
        }
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (t.inBody) // trailers
            return length;
        if (line.empty()) {
            t.expectStatusLine = true;
            return length;
        }
        if (t.expectStatusLine) {
            // A new response (after a redirect or an interim 1xx): its lines replace all.
            t.expectStatusLine = false;
            t.response.headerLines.clear();
            return length;
        }
        t.response.headerLines.append(line);
        t.response.headerLines.push_back('\n');
        return length;
    }

    static std::size_t on_body(char *data, std::size_t size, std::size_t count, void *self) {
        auto &t = *static_cast<Transfer *>(self);
        std::size_t length = size * count;
        std::size_t limit = t.session->options_.maxBodyBytes;
        if (!t.inBody) {
            t.inBody = true;
            curl_off_t expected = -1;
            if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) ==
                    CURLE_OK &&
                expected > 0 && static_cast<std::size_t>(expected) <= limit)
                t.response.body.reserve(static_cast<std::size_t>(expected));
        }
        if (length > limit - t.response.body.size()) {
            t.overLimit = true;
            return 0;
        }
        t.response.body.append(data, length);
        return length;
    }

    // libcurl calls this while the transfer runs, at least once a second: a transfer that the
    // switch catches inside curl_multi_perform ends there. (The thread, woken by the switch,
    // cuts the others itself: cut_running.)
    static int on_progress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto *t = static_cast<Transfer *>(self);
        if (!t || device_network_online())
            return 0;
        t->cut = true;
        return 1;
    }
};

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
        ownAcceptEncoding = ownAcceptEncoding || same_name(name, "Accept-Encoding");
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

void *CurlUrlSession::take_handle() {
    if (!idleHandles_.empty()) {
        void *easy = idleHandles_.back();
        idleHandles_.pop_back();
        return easy;
    }
    CURL *easy = curl_easy_init();
    if (!easy)
        return nullptr;
    // What every transfer of this session shares is set once per handle; a handle keeps its
    // options from one transfer to the next, and launch() sets what is the transfer's own.
    const UrlSessionOptions &o = options_;
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Only the web's schemes, also where a redirect points.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, o.maxRedirects);
    // Peers are always verified: no option turns this off.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.caFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, o.caFile.c_str());
        if (!caPath_.empty())
            curl_easy_setopt(easy, CURLOPT_CAPATH, caPath_.c_str());
    }
    if (!o.dohUrl.empty())
        curl_easy_setopt(easy, CURLOPT_DOH_URL, o.dohUrl.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH *>(share_));
    // The cookie engine, in memory only: the shared jar, read at the handle's first transfer.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    // Bodies in any coding libcurl can decode are decoded ("" asks for all of them).
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, codings_.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, o.idleTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, o.idleTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, o.resourceTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.maxBodyBytes));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    return easy;
}

void CurlUrlSession::give_back_handle(void *easy) {
    if (idleHandles_.size() < kIdleHandlesKept) {
        // Connections, TLS sessions, the DNS cache and the cookies stay with the multi handle
        // and the share; the handle keeps the session's options. Nothing of the transfer that
        // is ending may stay pointed at.
        CURL *e = static_cast<CURL *>(easy);
        curl_easy_setopt(e, CURLOPT_PRIVATE, nullptr);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, nullptr);
        idleHandles_.push_back(easy);
    } else {
        curl_easy_cleanup(static_cast<CURL *>(easy));
    }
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
                     upload_buffer_bytes(t.url.size() + t.requestHeaderBytes));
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

} // namespace trel::platform

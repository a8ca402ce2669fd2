#include "platform/urlloading/curl_transfer.hpp"

#include <algorithm>

#include "platform/network/network.hpp"

namespace trel::platform {

namespace curl_detail {

namespace {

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

} // namespace

long upload_buffer_bytes(std::size_t headBytes) {
    return static_cast<long>(std::clamp(headBytes + kHeadSlackBytes,
                                        static_cast<std::size_t>(kUploadBufferBytes),
                                        kLargestUploadBuffer));
}

} // namespace curl_detail

std::size_t CurlUrlSession::Transfer::on_header(char *data, std::size_t size, std::size_t count,
                                                void *self) {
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

std::size_t CurlUrlSession::Transfer::on_body(char *data, std::size_t size, std::size_t count,
                                              void *self) {
    auto &t = *static_cast<Transfer *>(self);
    std::size_t length = size * count;
    std::size_t limit = t.session->options_.maxBodyBytes;
    if (!t.inBody) {
        t.inBody = true;
        curl_off_t expected = -1;
        if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK &&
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
int CurlUrlSession::Transfer::on_progress(void *self, curl_off_t, curl_off_t, curl_off_t,
                                          curl_off_t) {
    auto *t = static_cast<Transfer *>(self);
    if (!t || device_network_online())
        return 0;
    t->cut = true;
    return 1;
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

} // namespace trel::platform

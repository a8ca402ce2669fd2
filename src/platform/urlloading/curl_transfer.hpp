// One transfer of the libcurl session, on an easy handle from the session's pool: what it sends,
// what it has received so far, and libcurl's callbacks that fill it. The session's own; only its
// files include this.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/urlloading/curl_url_session.hpp"

namespace trel::platform {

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

    // libcurl's callbacks; `self` is the transfer.
    static std::size_t on_header(char *data, std::size_t size, std::size_t count, void *self);
    static std::size_t on_body(char *data, std::size_t size, std::size_t count, void *self);
    static int on_progress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
};

namespace curl_detail {

// The upload buffer of a transfer whose request head (URL and header lines) is `headBytes`
// long (see curl_transfer.cpp).
long upload_buffer_bytes(std::size_t headBytes);

} // namespace curl_detail

} // namespace trel::platform

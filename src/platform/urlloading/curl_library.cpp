// libcurl, loaded when it is first used. The executable does not link it: libcurl and the
// thirty libraries it brings (TLS, Kerberos, LDAP, SSH, ...) would otherwise be mapped and
// relocated at every start, before the game's first frame, whether the game ever makes a
// request or not. The functions the platform calls are defined here under libcurl's own
// names and forward to the library, opened on the first call.
#define CURL_DISABLE_TYPECHECK // the setopt functions are defined here, not only called
#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>

#include <dlfcn.h>
#include <openssl/ssl.h>

#include "platform/urlloading/curl_functions.hpp"

namespace {

struct Library {
#define TREL_CURL_FIELD(name) decltype(&::name) name = nullptr;
    TREL_CURL_FUNCTIONS(TREL_CURL_FIELD)
#undef TREL_CURL_FIELD
};

Library open_library() {
    constexpr const char *kName = TREL_CURL_LIBRARY;
    Library lib;
    void *handle = dlopen(kName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        std::fprintf(stderr, "trel: %s could not be loaded (%s): HTTPS and URLs are unavailable\n",
                     kName, why ? why : "no reason given");
        return lib;
    }
    bool complete = true;
#define TREL_CURL_LOOKUP(name)                                                                     \
    lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, #name));                         \
    complete = complete && lib.name;
    TREL_CURL_FUNCTIONS(TREL_CURL_LOOKUP)
#undef TREL_CURL_LOOKUP
    if (!complete) {
        std::fprintf(stderr,
                     "trel: %s lacks functions this build uses: HTTPS and URLs are "
                     "unavailable\n",
                     kName);
        return Library{};
    }
    // The session's thread is never stopped, so the process may exit while it is inside the
    // TLS library. OpenSSL frees its global state in an exit handler of its own unless its
    // first initialisation says not to; a transfer under way then crashed the exit (SIGSEGV in
    // RAND_status as a connection started) or hung it on a freed lock. The state is kept for
    // the whole process instead: libcurl's TLS library is set up so before libcurl is used.
    using InitSsl = int (*)(uint64_t, const OPENSSL_INIT_SETTINGS *);
    if (auto init = reinterpret_cast<InitSsl>(dlsym(handle, "OPENSSL_init_ssl")))
        init(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return lib; // never closed: libcurl's state lives as long as the process
}

const Library &library() {
    static const Library lib = open_library();
    return lib;
}

// curl.h declares these functions with an enumeration as the last named parameter; its type is
// int-sized, so va_start finds the arguments after it as libcurl's own definitions do.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// Every option and info of the setopt and getinfo functions takes one argument: a long, a
// curl_off_t, an object pointer or a function pointer, all passed alike in a general
// register on the platforms this builds for, so one pointer-sized value carries it through.
#define TREL_CURL_ONE_ARGUMENT(last, value)                                                        \
    va_list args;                                                                                  \
    va_start(args, last);                                                                          \
    void *value = va_arg(args, void *);                                                            \
    va_end(args)

} // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    auto f = library().curl_global_init;
    return f ? f(flags) : CURLE_FAILED_INIT;
}

curl_version_info_data *curl_version_info(CURLversion age) {
    static curl_version_info_data none{};
    auto f = library().curl_version_info;
    if (f)
        return f(age);
    none.version = "unavailable";
    return &none;
}

void curl_free(void *p) {
    if (auto f = library().curl_free)
        f(p);
}

CURL *curl_easy_init(void) {
    auto f = library().curl_easy_init;
    return f ? f() : nullptr;
}

void curl_easy_cleanup(CURL *curl) {
    if (auto f = library().curl_easy_cleanup)
        f(curl);
}

CURLcode curl_easy_setopt(CURL *curl, CURLoption option, ...) {
    TREL_CURL_ONE_ARGUMENT(option, value);
    auto f = library().curl_easy_setopt;
    return f ? f(curl, option, value) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL *curl, CURLINFO info, ...) {
    TREL_CURL_ONE_ARGUMENT(info, value);
    auto f = library().curl_easy_getinfo;
    return f ? f(curl, info, value) : CURLE_FAILED_INIT;
}

const char *curl_easy_strerror(CURLcode code) {
    auto f = library().curl_easy_strerror;
    return f ? f(code) : "libcurl is unavailable";
}

char *curl_easy_unescape(CURL *curl, const char *url, int inlength, int *outlength) {
    auto f = library().curl_easy_unescape;
    return f ? f(curl, url, inlength, outlength) : nullptr;
}

CURLM *curl_multi_init(void) {
    auto f = library().curl_multi_init;
    return f ? f() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM *multi) {
    auto f = library().curl_multi_cleanup;
    return f ? f(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_setopt(CURLM *multi, CURLMoption option, ...) {
    TREL_CURL_ONE_ARGUMENT(option, value);
    auto f = library().curl_multi_setopt;
    return f ? f(multi, option, value) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM *multi, CURL *easy) {
    auto f = library().curl_multi_add_handle;
    return f ? f(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM *multi, CURL *easy) {
    auto f = library().curl_multi_remove_handle;
    return f ? f(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM *multi, int *running) {
    auto f = library().curl_multi_perform;
    return f ? f(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM *multi, struct curl_waitfd extra[], unsigned int count,
                          int timeout_ms, int *ready) {
    auto f = library().curl_multi_poll;
    return f ? f(multi, extra, count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM *multi) {
    auto f = library().curl_multi_wakeup;
    return f ? f(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg *curl_multi_info_read(CURLM *multi, int *left) {
    auto f = library().curl_multi_info_read;
    if (f)
        return f(multi, left);
    *left = 0;
    return nullptr;
}

CURLSH *curl_share_init(void) {
    auto f = library().curl_share_init;
    return f ? f() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH *share) {
    auto f = library().curl_share_cleanup;
    return f ? f(share) : CURLSHE_NOT_BUILT_IN;
}

CURLSHcode curl_share_setopt(CURLSH *share, CURLSHoption option, ...) {
    TREL_CURL_ONE_ARGUMENT(option, value);
    auto f = library().curl_share_setopt;
    return f ? f(share, option, value) : CURLSHE_NOT_BUILT_IN;
}

struct curl_slist *curl_slist_append(struct curl_slist *list, const char *text) {
    auto f = library().curl_slist_append;
    return f ? f(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist *list) {
    if (auto f = library().curl_slist_free_all)
        f(list);
}

CURLU *curl_url(void) {
    auto f = library().curl_url;
    return f ? f() : nullptr;
}

void curl_url_cleanup(CURLU *url) {
    if (auto f = library().curl_url_cleanup)
        f(url);
}

CURLUcode curl_url_set(CURLU *url, CURLUPart part, const char *content, unsigned int flags) {
    auto f = library().curl_url_set;
    return f ? f(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU *url, CURLUPart part, char **content, unsigned int flags) {
    auto f = library().curl_url_get;
    return f ? f(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

const char *curl_url_strerror(CURLUcode code) {
    auto f = library().curl_url_strerror;
    return f ? f(code) : "libcurl is unavailable";
}

} // extern "C"

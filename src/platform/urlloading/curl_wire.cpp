/*
 * Turns request fields and URL text into what the session hands to libcurl, without keeping any
 * state between calls. When a request starts, its URL is screened byte by byte and each field
 * becomes one header line. Later the network thread cuts the URL down to its origin text as a
 * cheap cache key, and has libcurl parse the whole URL only when that text is not cached.
 */
#include "platform/urlloading/curl_wire.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "platform/urlloading/url_loading.hpp"

namespace trel::platform::curl_detail {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast matters: tolower is undefined for a negative char, which a byte above 0x7F can be.
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

bool same_field_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> wire_header_line(std::string_view name, std::string_view value) {
    if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos)
        return std::nullopt;
    std::string flat(value);
    // Breaks are replaced before trimming, so "abc\r\n" ends as "abc" and a value of breaks alone
    // counts as empty below.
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
    // An empty text has no colon, so the test stops before url[0] is read.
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
    // With this flag a scheme libcurl does not support still gets a key, so it is not refused
    // here.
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

} // namespace trel::platform::curl_detail

#include "platform/backend/dynamic_links.hpp"

#include <memory>

#include <curl/curl.h>

#include "platform/core/log.hpp"
#include "platform/core/text_escape.hpp"
#include "platform/core/utf8.hpp"
#include "platform/network/network.hpp"

namespace trel::platform {

namespace {

struct UrlFree {
    void operator()(CURLU *u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

struct TextFree {
    void operator()(char *p) const { curl_free(p); }
};

// A parsed URL with a scheme of its own (none is guessed); null when it does not parse.
Url parse(std::string_view text) {
    // libcurl takes a C string, so text with an embedded NUL would be cut there and only its
    // beginning would be parsed.
    if (text.find('\0') != std::string_view::npos)
        return nullptr;
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(),
                             CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    return url;
}

// Copies one component out of the URL. A component the URL does not have, such as a missing query,
// makes libcurl return an error and so gives nothing.
std::optional<std::string> part(CURLU *url, CURLUPart which, unsigned flags = 0) {
    char *raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || !raw)
        return std::nullopt;
    // Owned before the copy below, so the libcurl buffer is freed even if building the string
    // throws.
    std::unique_ptr<char, TextFree> owned(raw);
    return std::string(raw);
}

// Decodes one query field's value through a scratch URL whose whole query it is. Escapes
// that decode to bytes that are not UTF-8 give no text, as the platform's decoding gives none.
std::optional<std::string> decoded(std::string_view raw) {
    Url scratch(curl_url());
    if (!scratch || curl_url_set(scratch.get(), CURLUPART_URL, "http://localhost/", 0) != CURLUE_OK)
        return std::nullopt;
    // A field with an empty value is still present, so it gives an empty string and not nothing.
    // It returns before libcurl is handed an empty query, which it may report as no query.
    if (raw.empty())
        return std::string();
    if (curl_url_set(scratch.get(), CURLUPART_QUERY, std::string(raw).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    // Decoding as a query also turns plus signs into spaces: "a+b%21" becomes "a b!".
    std::optional<std::string> text = part(scratch.get(), CURLUPART_QUERY, CURLU_URLDECODE);
    if (text && !is_valid_utf8(*text))
        return std::nullopt;
    return text;
}

std::optional<std::string> scheme_of(CURLU *url) {
    return part(url, CURLUPART_SCHEME);
}

// The helpers below take a URL parsed once: a link of a megabyte was parsed three times a
// resolution, each a copy and a pass of libcurl's parser over the whole text.

std::optional<std::string> absolute_http_url(CURLU *url, const std::optional<std::string> &scheme) {
    if (!scheme || (*scheme != "http" && *scheme != "https"))
        return std::nullopt;
    std::optional<std::string> host = part(url, CURLUPART_HOST);
    if (!host || host->empty())
        return std::nullopt;
    std::optional<std::string> text = part(url, CURLUPART_URL);
    // libcurl takes a host whose escape decodes to a control character ("a%7Fb") and writes it
    // back raw, a URL it then refuses: such a URL names no host and carries no link.
    if (!text || !parse(*text))
        return std::nullopt;
    return text;
}

// Whether a field's raw key decodes to `name`. A key without an escape decodes to itself, so
// only a key with one goes through the decoder (a scratch URL of its own).
bool key_is(std::string_view raw, std::string_view name) {
    if (raw.find('%') == std::string_view::npos)
        return raw == name;
    std::optional<std::string> key = decoded(raw);
    return key && *key == name;
}

std::optional<std::string> query_field(CURLU *url, std::string_view name) {
    std::optional<std::string> query = part(url, CURLUPART_QUERY);
    if (!query)
        return std::nullopt;
    std::string_view rest = *query;
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        std::string_view field = rest.substr(0, amp);
        std::size_t eq = field.find('=');
        if (key_is(field.substr(0, eq), name))
            return eq == std::string_view::npos ? std::string() : decoded(field.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> absolute_http_url(std::string_view text) {
    Url url = parse(text);
    return url ? absolute_http_url(url.get(), scheme_of(url.get())) : std::nullopt;
}

std::optional<std::string> query_field(std::string_view text, std::string_view name) {
    Url url = parse(text);
    return url ? query_field(url.get(), name) : std::nullopt;
}

// Entries whose short URL is not an absolute http(s) URL are left out. When two normalise to the
// same key, emplace keeps the one met first in the given map's order. Targets are not checked here
// but in explain().
LocalLinkResolver::LocalLinkResolver(std::map<std::string, std::string> shortLinks) {
    for (auto &[from, to] : shortLinks)
        if (std::optional<std::string> key = absolute_http_url(from))
            shortLinks_.emplace(std::move(*key), std::move(to));
}

std::optional<DynamicLink>
LocalLinkResolver::dynamicLinkFromCustomSchemeURL(std::string_view text) {
    if (!enabled_)
        return std::nullopt;
    LinkResolution r = explain(text);
    if (r.offline)
        log_plain("Dynamic links: cannot resolve the short link %s: The Internet connection "
                  "appears to be offline.",
                  shown_text(text).c_str());
    if (r.kind.empty())
        return std::nullopt;
    DynamicLink link;
    link.url = r.target;
    return link;
}

LinkResolution LocalLinkResolver::explain(std::string_view text) const {
    LinkResolution r;
    Url url = parse(text);
    std::optional<std::string> scheme = url ? scheme_of(url.get()) : std::nullopt;
    if (!scheme) {
        r.why = "not a URL (a URL starts with its scheme, as https:// or game://)";
        return r;
    }
    r.url = true;
    std::optional<std::string> target;
    if (*scheme == "http" || *scheme == "https") {
        std::optional<std::string> normalised = absolute_http_url(url.get(), scheme);
        if (!normalised) {
            r.why = "an http(s) URL without a host carries no dynamic link";
            return r;
        }
        if (auto it = shortLinks_.find(*normalised); it != shortLinks_.end()) {
            // A short link is looked up on the backend; a long link is read here, offline too.
            if (!device_network_online()) {
                r.offline = true;
                r.why = "the device is offline: a short link is looked up on the backend";
                return r;
            }
            r.kind = "short link";
            target = it->second;
        } else if ((target = query_field(url.get(), "link"))) {
            r.kind = "long link";
        } else {
            r.why = "carries no dynamic link: not a short link of the profile "
                    "(dynamic_links.short_links), and no \"link\" field in its query";
            return r;
        }
    } else if ((target = query_field(url.get(), "deep_link_id"))) {
        r.kind = "custom scheme";
    } else {
        r.why = "carries no dynamic link: a " + *scheme +
                ": URL carries its target in a \"deep_link_id\" query field";
        return r;
    }
    r.target = absolute_http_url(*target);
    if (!r.target)
        r.why = "the " + r.kind + " carries the target \"" + *target +
                "\", which is not an absolute http(s) URL";
    return r;
}

} // namespace trel::platform

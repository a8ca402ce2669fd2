// Dynamic-link resolution: a URL that opened the game, with the profile's table of short links.
// An input is "URL\0SHORT\0TARGET\0SHORT\0TARGET...".
#include <map>
#include <string>

#include "platform/backend/dynamic_links.hpp"
#include "reader_fuzz.hpp"

using namespace trel;
using namespace trel::platform;

// The table of short links is built first, then one resolver made from it is asked for the URL.
// The absolute_http_url check at the end runs on the raw URL, whether or not the resolver found a
// link.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)fuzz::scratch();
    auto [url, rest] = fuzz::split_at_nul(fuzz::as_text(data, size));
    std::map<std::string, std::string> shortLinks;
    while (!rest.empty()) {
        auto [from, after] = fuzz::split_at_nul(rest);
        auto [to, next] = fuzz::split_at_nul(after);
        // emplace keeps the first target when a short link comes twice: "a", "x", "a", "y" leaves
        // a pointing at x.
        shortLinks.emplace(from, to);
        rest = next;
    }
    LocalLinkResolver resolver(shortLinks);
    resolver.enable();
    std::optional<DynamicLink> link = resolver.dynamicLinkFromCustomSchemeURL(url);
    if (link && link->url && !absolute_http_url(*link->url))
        fuzz::broken("a link target that is not an absolute http(s) URL");
    // Normalising has to give something the same function accepts again; the two results are not
    // compared for equality.
    if (auto normal = absolute_http_url(url)) {
        auto again = absolute_http_url(*normal);
        if (!again)
            fuzz::broken("a normalised URL that does not parse again");
    }
    (void)query_field(url, "link");
    (void)query_field(url, "deep_link_id");
    return 0;
}

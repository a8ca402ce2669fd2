// The dynamic-link resolver on the sandbox. The hosted resolver has been shut down, so links
// are resolved here: a long link (an http(s) URL whose query carries the target in `link`),
// a custom-scheme URL that carries it in `deep_link_id`, and short links from a table
// ("dynamic_links.short_links" in the profile: short URL -> target). A target must itself be
// an absolute http(s) URL. URLs are parsed and decoded with libcurl's URL API. A short link
// needs the backend, so it resolves to nothing while the device is offline (with a line);
// long links and custom-scheme URLs carry their target and resolve offline too.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/backend/backend.hpp"

namespace trel::platform {

// The text of `url` as an absolute http(s) URL, normalised by libcurl; nothing otherwise.
std::optional<std::string> absolute_http_url(std::string_view url);

// The percent-decoded value of the first query field `name` of `url`; nothing when the URL
// does not parse or has no such field.
std::optional<std::string> query_field(std::string_view url, std::string_view name);

// How a URL resolves: whether it is a URL at all; which kind of dynamic link it carries ("short
// link", "long link" or "custom scheme"; empty: none); the target, or why there is none.
struct LinkResolution {
    bool url = false;
    bool offline = false; // a short link while the device has no network
    std::string kind;
    std::optional<std::string> target;
    std::string why;
};

class LocalLinkResolver final : public DynamicLinkResolver {
  public:
    explicit LocalLinkResolver(std::map<std::string, std::string> shortLinks = {});

    // Until enabled, resolves nothing.
    void enable() { enabled_ = true; }

    // Nothing for a URL that carries no dynamic link; a link without a target when it
    // carries one whose target is not an absolute http(s) URL.
    std::optional<DynamicLink> dynamicLinkFromCustomSchemeURL(std::string_view url) override;

    // The same rules, explained, enabled or not (device control's `backend resolve`).
    LinkResolution explain(std::string_view url) const;
    const std::map<std::string, std::string> &shortLinks() const { return shortLinks_; }

  private:
    std::map<std::string, std::string> shortLinks_; // by normalised short URL
    bool enabled_ = false;
};

} // namespace trel::platform

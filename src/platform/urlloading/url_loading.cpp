#include "platform/urlloading/url_loading.hpp"

#include <cctype>

#include "platform/device/device.hpp"
#include "platform/urlloading/curl_url_session.hpp"

namespace trel::platform {

namespace {
std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
} // namespace

void UrlRequest::set_header(std::string name, std::string value) {
    auto [it, added] = index_.try_emplace(lower(name), headers_.size());
    if (added)
        headers_.emplace_back(std::move(name), std::move(value));
    else
        headers_[it->second] = {std::move(name), std::move(value)};
}

UrlSessionOptions shared_session_options() {
    UrlSessionOptions options;
    nlohmann::json https = device_profile().section("https");
    auto ca = https.find("ca_file");
    if (ca != https.end() && ca->is_string())
        options.caFile = ca->get<std::string>();
    return options;
}

UrlSession &shared_url_session() {
    static UrlSession *session = new CurlUrlSession(shared_session_options());
    return *session;
}

} // namespace trel::platform

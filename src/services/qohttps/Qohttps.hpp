// HTTPS requests: a GET through the shared URL session, its response stored for the scripts
// to read by request id until they forget it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/urlloading/url_loading.hpp"
#include "services/common/text.hpp"
#include "services/qorequest/QoRequestManager.hpp"

namespace trel {

class Qohttps {
  public:
    // The shared instance over the shared URL session and registry: made once, never destroyed.
    static Qohttps &shared();

    // The registry must outlive the session's handlers; the session may outlive the service.
    Qohttps(platform::UrlSession &session, QoRequestManager &registry);
    Qohttps(const Qohttps &) = delete;
    Qohttps &operator=(const Qohttps &) = delete;

    // New, empty response tables in place of any earlier ones.
    bool initService();

    // A request of type 201 for the URL with the fields of the header block (null: none). The
    // texts are taken as 8-bit characters, as given. A null URL makes no request: -1. A
    // request whose transfer cannot be started ends failed with 9201 at once.
    int createRequestHttps(const char *url, const char *headerBlock);

    // The stored response's status code, or -1.
    int responseCode(int id) const;
    // "name:value\n" per field of the stored response, or "". Valid until the next call.
    const char *responseHeaders(int id);
    // The stored body (not copied, not terminated) and its length through `length`; without
    // a body "" and `length` is left as it is. Valid until the body is forgotten.
    const void *responseData(int id, std::size_t *length) const;
    void deleteResponse(int id);
    // Removes the request from the registry, then forgets its response.
    void deleteRequest(int id);

    // How many responses are stored (for tests and benchmarks).
    std::size_t storedCount() const;

    // Each "\n"-separated piece with a ":" sets one field: the name before the first colon,
    // the value after it, both without surrounding spaces, tabs or other Unicode space
    // separators. Line breaks are not blanks: a CR before "\n" stays in the value.
    static void applyHeaderBlock(std::string_view block, platform::UrlRequest &request);

  private:
    // What runs when the transfer of `request` (for `url`) ends.
    platform::UrlCompletion completionHandler(QoRequestManager::Request request, std::string url);

    struct Response {
        int statusCode = 0;
        std::string headerLines; // as the session gave them, until the text is made
        std::shared_ptr<const std::string> headerText; // made on the first ask
    };
    struct Tables {
        std::unordered_map<int, Response> dResponses;
        std::unordered_map<int, std::string> dData;
    };
    // Shared with the completion handlers, which may run after the service is gone.
    struct Store {
        mutable std::mutex lock;      // over both tables
        std::optional<Tables> tables; // none until initService()
    };

    platform::UrlSession &session_;
    QoRequestManager &registry_;
    std::shared_ptr<Store> store_;
    // The header text last returned: kept alive until the next call, even if its response is
    // forgotten meanwhile.
    std::shared_ptr<const std::string> headersText_;
};

} // namespace trel

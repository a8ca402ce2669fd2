// The inspector page's API as plain functions: a request as the HTTP server has parsed it in,
// the reply out. The server (inspect.cpp) only carries requests and replies; every check and
// every answer is here, and what the answers reach (trel through device control, or the device
// folder) is behind `PageDevice`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelctl {

// One verb the page may have trelctl send to trel, and the page action it serves (the README's
// table "page action → verb" lists the same). The build makes the list from the pieces'
// registrations (PAGE_READS, PAGE_CHANGES).
struct PageVerb {
    const char *verb;
    const char *action;
    bool changes;      // the device's state: sent only for a POST from the page's own origin
    const char *piece; // the piece that registered it
};
extern const PageVerb kPageVerbs[];
extern const std::size_t kPageVerbCount;

// One panel module of the page (registered with PAGE) and its piece; the page loads them all
// through /panels.js, which the build makes from the same registrations.
struct PagePanel {
    const char *module; // "panels/store.js", its path on the page
    const char *piece;
    const char *source; // "src/platform/store/panels/store.js", from the source tree's top
};
extern const PagePanel kPagePanels[];
extern const std::size_t kPagePanelCount;

// The page verb of that name, or nullptr.
const PageVerb *find_page_verb(std::string_view verb);

// The largest request body the page sends (a verb and its arguments).
constexpr std::size_t kMaxPageBodyBytes = 8 * 1024;

// A request as the HTTP server has parsed it.
struct PageRequest {
    std::string method;
    std::string path;                                         // decoded, without the query
    std::vector<std::pair<std::string, std::string>> headers; // in order, names in any case
    std::vector<std::pair<std::string, std::string>> params;  // the query's fields, decoded
    std::string body;

    std::size_t header_count(std::string_view name) const;
    bool has_header(std::string_view name) const { return header_count(name) > 0; }
    // The value of the nth header of that name, or "".
    std::string header(std::string_view name, std::size_t nth = 0) const;
    // The first query field of that name.
    const std::string *param(std::string_view name) const;
};

struct PageReply {
    int status = 200;
    std::string type; // the Content-Type
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // besides the server's own
    bool events = false; // the page's event stream: the server feeds it, the body is empty
};

// What the page's answers reach.
class PageDevice {
  public:
    virtual ~PageDevice() = default;
    // trel's reply to the verb (an object with "ok", then "result" or "error"), or nothing
    // with `why` when no trel answers.
    virtual std::optional<nlohmann::json> call(const std::string &verb, const nlohmann::json &args,
                                               std::string &why) = 0;
    // The verb's result read from the device folder when no trel runs; nothing when the verb
    // needs trel. A refusal throws trel::platform::control::ControlError.
    virtual std::optional<nlohmann::json> from_folder(const std::string &verb,
                                                      const std::vector<std::string> &args) = 0;
    // What the device folder holds, as the `device` verb describes it.
    virtual nlohmann::json folder() = 0;
};

class PageApi {
  public:
    PageApi(std::string token, int port, PageDevice &device);

    // The port the Host header must name; set before the first request.
    void set_port(int port) { port_ = port; }

    // What is checked before a request's body is read: the Host names this server; a request
    // for anything but the page's own files carries the session token (an "Authorization:
    // Bearer TOKEN" header: the token is never taken from a cookie or the URL); a request that
    // is not a GET or a HEAD comes from the page's own origin with a JSON body of a size it
    // states and that is bounded. A refusal; or nothing, with the headers the reply is to carry
    // added to `headers`.
    std::optional<PageReply> admit(const PageRequest &req,
                                   std::vector<std::pair<std::string, std::string>> &headers) const;

    // The answer to an admitted request whose body has been read.
    PageReply answer(const PageRequest &req) const;

    // A request carried whole as the server carries it: admitted, its body read as far as its
    // Content-Length says, then answered.
    PageReply respond(const PageRequest &req) const;

  private:
    std::pair<int, nlohmann::json> call(const std::string &verb, const nlohmann::json &args) const;
    PageReply state() const;
    PageReply post_verb(const PageRequest &req) const;
    bool host_allowed(const PageRequest &req) const;

    std::string token_;
    int port_;
    PageDevice &device_;
};

// The reply of an error: {"error": message} as JSON.
PageReply page_error(int status, const std::string &message);

// A value as the page receives it: compact JSON, any text that is not UTF-8 replaced.
std::string page_json_text(const nlohmann::json &value);

} // namespace trelctl

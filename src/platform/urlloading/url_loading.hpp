// URL loading: GET requests through one shared session whose completion handlers run on the
// session's own thread. Shaped by what the HTTPS service needs: a request with header fields,
// a data task, and the response's status code, header fields and body (or an error code).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trel::platform {

// Header fields in the order they were first set; names compare without regard to case.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// A GET request without a body.
class UrlRequest {
  public:
    UrlRequest() = default;
    explicit UrlRequest(std::string url) : url_(std::move(url)) {}

    const std::string &url() const { return url_; }
    // setValue:forHTTPHeaderField: a later value for a name that differs only in case
    // replaces the earlier one (and its spelling).
    void set_header(std::string name, std::string value);
    const HeaderFields &headers() const { return headers_; }

  private:
    std::string url_;
    HeaderFields headers_;
    std::unordered_map<std::string, std::size_t> index_; // lower-case name -> position
};

// The final response of a transfer (after redirects).
struct UrlResponse {
    int statusCode = 0;
    // Its header lines as they came, without the status line, each ended by "\n" (the CR and
    // LF it came with dropped). Kept as text: the fields are made only when someone asks for
    // them (header_fields).
    std::string headerLines;
    std::string body; // decoded (content encodings undone), binary
};

// The fields of header lines: "Name: value" lines, blanks around both dropped; each field
// once, repeated fields joined with ", " under the first spelling of the name; a line that
// starts with a blank (an obsolete folded continuation) adds a space and its text to the last
// field; a line without a colon is skipped. Texts are UTF-8; bytes that are not UTF-8 are
// read as ISO 8859-1.
HeaderFields header_fields(std::string_view headerLines);

// A header line's text without the spaces and tabs around it.
std::string_view trim_header_blanks(std::string_view text);

// Header lines that give these fields, "Name: value\n" each (for fakes).
std::string header_lines(const HeaderFields &fields);

// A failure without an HTTP response. `code` is the session's integer error code: on
// this platform libcurl's CURLcode (6 host not found, 7 connection refused, 28 time-out,
// 60 untrusted certificate, 1 scheme not allowed, 3 no usable URL, 63 body over the limit...).
struct UrlError {
    int code = 0;
    std::string description; // for diagnostics; not shown to the scripts
};

// Runs exactly once per started request, on the session's thread: with an error, or
// without one and with the response.
using UrlCompletion = std::function<void(const UrlError *error, UrlResponse &&response)>;

class UrlSession {
  public:
    virtual ~UrlSession() = default;
    // Starts the transfer and returns at once, before any network traffic. When it throws,
    // nothing was started and the completion never runs.
    virtual void start(UrlRequest request, UrlCompletion completion) = 0;
};

// The shared session: made on first use, never destroyed.
UrlSession &device_url_session();

struct SettleReport;
// Settled: no transfer of the shared session in flight (a transfer to a real server ends in
// the server's time, not the device clock's).
void url_loading_settled(SettleReport &report);

} // namespace trel::platform

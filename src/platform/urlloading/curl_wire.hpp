// What the URL session puts on the wire and how it reads a URL's text before libcurl does: the
// header lines it hands libcurl, the checks libcurl lacks, and the key of a URL's origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trel::platform::curl_detail {

// The header line curl is given for a field, or nothing when the field is not sent. A field
// never puts a line break on the wire: a name that is empty or holds CR or LF is dropped, and
// CR and LF in a value become spaces (then blanks at both ends are trimmed).
std::optional<std::string> wire_header_line(std::string_view name, std::string_view value);

// 0 unless the URL text is sure to make no request, else the error code: 3 for a text with
// bytes outside printable ASCII or without an explicit scheme. (libcurl parses the rest when
// the transfer starts, and fails a URL it cannot parse with 3 too.)
int check_url(std::string_view url);

// The URL text up to its path: the scheme, the colon, the slashes after it and the authority
// (up to the first "/", "?" or "#"). libcurl takes the scheme, host and port from that much.
// For a text that check_url passes.
std::string_view origin_text(std::string_view url);

// "scheme://host:port" as libcurl parses the URL (names in lower case, the scheme's port
// when none is given); nothing, and libcurl's reason in `why`, when it does not parse.
std::optional<std::string> origin_key(const std::string &url, std::string *why);

// Whether two header field names are the same field (names compare without regard to case).
bool same_field_name(std::string_view a, std::string_view b);

} // namespace trel::platform::curl_detail

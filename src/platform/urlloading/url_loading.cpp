/*
 * Turns the raw header text of a response into name and value pairs and back, and keeps a
 * request's header fields unique by name. Parsing and set_header share one scheme: a map from the
 * lower-case name to a position in the field vector, which stays valid because fields are only
 * appended or overwritten in place. Parsing joins repeated names, while set_header replaces them.
 */
#include "platform/urlloading/url_loading.hpp"

#include <cctype>

#include "platform/core/utf8.hpp"

namespace trel::platform {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast matters: std::tolower is undefined for a negative char, which bytes over 0x7F can
    // be.
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Header bytes that are not UTF-8 are taken as ISO 8859-1, whose code points are the bytes.
std::string as_utf8(std::string text) {
    if (is_valid_utf8(text))
        return text;
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Two-byte UTF-8 form: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

} // namespace

HeaderFields header_fields(std::string_view lines) {
    HeaderFields fields;
    std::unordered_map<std::string, std::size_t> index; // lower-case name -> position
    while (!lines.empty()) {
        std::size_t end = lines.find('\n');
        std::string_view line = lines.substr(0, end);
        // Without the npos case, end + 1 would wrap to 0 and the last line would be read forever.
        lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        // Tested before the colon search, so a continuation that contains a colon doesn't become a
        // field.
        if (is_blank(line.front())) {
            if (!fields.empty()) {
                std::string &value = fields.back().second;
                value.push_back(' ');
                value.append(trim_header_blanks(line));
            }
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = trim_header_blanks(line.substr(0, colon));
        std::string_view value = trim_header_blanks(line.substr(colon + 1));
        // fields.size() is the position the new field gets if the name wasn't there yet.
        auto [it, added] = index.try_emplace(lower(name), fields.size());
        if (added) {
            fields.emplace_back(std::string(name), std::string(value));
        } else {
            std::string &joined = fields[it->second].second;
            joined.append(", ");
            joined.append(value);
        }
    }
    // Converted after joining, so one invalid byte makes the whole joined value read as ISO
    // 8859-1.
    for (auto &[name, value] : fields) {
        name = as_utf8(std::move(name));
        value = as_utf8(std::move(value));
    }
    return fields;
}

std::string header_lines(const HeaderFields &fields) {
    std::string lines;
    for (const auto &[name, value] : fields) {
        lines.append(name);
        lines.append(": ");
        lines.append(value);
        lines.push_back('\n');
    }
    return lines;
}

void UrlRequest::set_header(std::string name, std::string value) {
    auto [it, added] = index_.try_emplace(lower(name), headers_.size());
    if (added)
        headers_.emplace_back(std::move(name), std::move(value));
    else
        headers_[it->second] = {std::move(name), std::move(value)};
}

std::string_view trim_header_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace trel::platform

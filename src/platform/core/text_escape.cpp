#include "platform/core/text_escape.hpp"

#include <cstdio>

namespace trel {

namespace {

// The length of the UTF-8 sequence at `at` (strict: no overlong forms, no surrogates, nothing
// above U+10FFFF); 0 when the byte starts none.
std::size_t sequence_at(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b = byte(at);
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (n == 0 || b > 0xF4 || at + n > s.size())
        return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    const unsigned char c = byte(at + 1);
    if ((b == 0xE0 && c < 0xA0) || (b == 0xED && c > 0x9F) || (b == 0xF0 && c < 0x90) ||
        (b == 0xF4 && c > 0x8F))
        return 0;
    return n;
}

void append_code(std::string &out, const char *form, unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, form, value);
    out += text;
}

} // namespace

std::string escape_controls(std::string_view text, bool keep_line_feeds) {
    std::size_t plain = 0;
    while (plain < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[plain]);
        if ((b < 0x20 || b >= 0x7F) && b != '\t' && !(b == '\n' && keep_line_feeds))
            break;
        ++plain;
    }
    if (plain == text.size())
        return std::string(text); // the usual line: nothing to write out
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
            ++i;
        } else if (b == '\t' || (b == '\n' && keep_line_feeds)) {
            out += static_cast<char>(b);
            ++i;
        } else if (b == '\n') {
            out += "\\n";
            ++i;
        } else if (b == '\r') {
            out += "\\r";
            ++i;
        } else if (b < 0x80) {
            append_code(out, "\\u%04x", b); // C0, DEL
            ++i;
        } else if (std::size_t n = sequence_at(text, i); n == 0) {
            append_code(out, "\\x%02x", b);
            ++i;
        } else if (n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            append_code(out, "\\u%04x", static_cast<unsigned char>(text[i + 1])); // C1
            i += 2;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

} // namespace trel

/*
 * Turns C text pointers into owned strings, and writes texts into the fixed buffers of C callers.
 */
#include "services/common/text.hpp"

#include <cstring>

namespace trel {

std::optional<std::string> utf8_arg(const char *text) {
    if (!text)
        return std::nullopt;
    std::string_view view(text);
    if (!is_valid_utf8(view))
        return std::nullopt;
    return std::string(view);
}

std::optional<std::string> bytes_arg(const char *text) {
    if (!text)
        return std::nullopt;
    return std::string(text);
}

std::size_t copy_out(std::string_view text, char *buffer, std::size_t capacity) noexcept {
    if (!buffer || capacity == 0)
        return 0;
    // A C text ends at its first NUL, whatever the view holds after it.
    std::size_t length = text.find('\0');
    if (length == std::string_view::npos)
        length = text.size();
    // For "abc", capacity 5 gives n = 3 and two NULs after it; capacity 2 gives n = 2, and "ab"
    // stays without a terminator.
    std::size_t n = length < capacity ? length : capacity;
    std::memcpy(buffer, text.data(), n);
    std::memset(buffer + n, 0, capacity - n);
    return n;
}

} // namespace trel

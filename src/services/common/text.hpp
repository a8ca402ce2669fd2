// Texts across the C interface: arguments in, returned texts and out-buffers out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/utf8.hpp"

namespace trel {

// A text argument as the services take it: nothing for a null pointer or for bytes that are
// not UTF-8 (the platform's string conversion yields no string for those).
std::optional<std::string> utf8_arg(const char *text);

// A text argument read as 8-bit characters, as given: nothing only for a null pointer.
std::optional<std::string> bytes_arg(const char *text);

// Bounded string copy into a caller's buffer: exactly `capacity` bytes are written (the text,
// then NULs), no terminator when the text fills the buffer; returns min(length, capacity).
// A null buffer takes nothing and gives 0.
std::size_t copy_out(std::string_view text, char *buffer, std::size_t capacity) noexcept;

// Storage of a service's returned text: the pointer stays valid until the next set().
class ReturnedText {
  public:
    const char *set(std::string text) {
        text_ = std::move(text);
        return text_.c_str();
    }
    const char *empty() { return set(std::string()); }

  private:
    std::string text_;
};

} // namespace trel

// UTF-8 validation, shared by the C interface and the property-list writer.
#pragma once

#include <string_view>

namespace trel {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

} // namespace trel

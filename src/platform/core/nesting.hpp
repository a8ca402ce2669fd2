// How deep outside input may nest: one limit for every JSON and property-list reader, so that
// every tree trel holds is shallow enough for the code that walks it recursively (the writers,
// copies and comparisons of the JSON library, libplist's own walks, our converters).
#pragma once

#include <cstddef>
#include <string>

namespace trel::platform {

// Arrays and dictionaries (objects) inside one another, the outermost counting as 1.
inline constexpr std::size_t kMaxNesting = 256;

// The reason a reader gives for deeper input.
inline std::string nesting_refusal() {
    return "nested deeper than " + std::to_string(kMaxNesting) + " levels";
}

} // namespace trel::platform

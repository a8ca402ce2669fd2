// Property lists of hostile shapes, as bytes: nested without end, or naming one object from many
// places.
#pragma once

#include <cstddef>
#include <string>

namespace trel::test {

// A binary list of `depth` arrays, each holding the next (the innermost empty).
std::string deep_binary_plist(std::size_t depth);

// An XML list of `depth` elements `tag` ("array" or "dict"), each holding the next.
std::string deep_xml_plist(std::size_t depth, const char *tag = "array");

// A binary list of `levels` arrays, each holding the next one twice, the last a boolean: a small
// file that stands for 2^(levels+1) - 1 values once each reference is copied. `padding` bytes
// that belong to no object make it that much longer.
std::string shared_binary_plist(std::size_t levels, std::size_t padding = 0);

// A binary list of one array holding one string `count` times, as a writer that shares equal
// strings writes it: `count + 1` values.
std::string shared_leaf_plist(std::size_t count);

// A binary list `depth` deep in which the deepest chain is also named from one level up: an array
// holding [chain, [chain]], the chain `depth - 2` arrays.
std::string shared_chain_plist(std::size_t depth);

} // namespace trel::test

// Property lists: parsing (XML or binary) through libplist, and the XML writer that gives
// the same bytes as the platform's serializer (sorted keys, tab indentation, 17-digit
// reals, base64 lines narrowing with depth), so saved texts compare byte for byte.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <plist/plist.h>

namespace trel::platform {

struct PlistFree {
    void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Parses an XML or binary property list; null when the bytes are neither, or (with the reason in
// `why`, when given) when they nest deeper than kMaxNesting (platform/core/nesting.hpp) or stand
// for more values than its size allows (plist_node_limit, plist_shape.hpp). Reals are read with a
// decimal point whatever numeric locale the process has switched to.
Plist parse_plist(std::string_view bytes, std::string *why = nullptr);

// A string node's text: libplist's own copy (plist_get_string_val) aborts on a string that
// holds a NUL byte, which a property list read from outside may carry. Such a string is read up
// to its first NUL, which it keeps. Nothing for a node that is not a string.
std::optional<std::string> plist_string_text(plist_t node);

// The XML property list (version 1.0, UTF-8) of a value; nothing when the value holds
// something the format cannot carry (a UID, a string that is not UTF-8, a null node) or nests
// deeper than kMaxNesting.
std::optional<std::string> plist_to_xml(plist_t value);

} // namespace trel::platform

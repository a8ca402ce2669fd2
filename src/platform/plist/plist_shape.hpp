// What a property list's bytes hold before libplist builds a tree of them: libplist's parsers,
// its copy and its free recurse once per level, and a binary list may name one object from many
// places, which libplist copies at each: a few kilobytes can stand for a tree of billions of
// nodes. So the bytes are measured first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trel::platform {

// The most nodes a binary list may stand for once each reference is copied.
inline constexpr std::uint64_t kMaxPlistNodes = 1u << 20;

// Why the bytes are refused unread: arrays and dictionaries nested deeper than kMaxNesting, or
// (binary) more than kMaxPlistNodes nodes. Nothing when they may be handed to libplist (which
// may still refuse them as damaged).
std::optional<std::string> plist_shape_refusal(std::string_view bytes);

} // namespace trel::platform
